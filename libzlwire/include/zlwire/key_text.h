// The text forms of a static X25519 key that the wire itself carries and names: its base64 form
// (the componentKey of a refusal) and its SHA-256 fingerprint (in refusal texts). The files that
// hold keys are libzlidentity's.
#pragma once

#include <string>

#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace management {

// The keys are the secure channel's X25519 keys; noise::KeyPair::generate() makes a pair.
using IdentityKey = noise::Key;
using IdentityKeyPair = noise::KeyPair;

// "SHA256:" and the SHA-256 of the 32 raw key bytes in standard base64 without padding, as
// OpenSSH prints fingerprints. Always 50 characters.
std::string fingerprint(const IdentityKey& publicKey);

// The key in standard base64 with padding (44 characters), and back. The reader takes only that
// exact, canonical form; false when the text is anything else.
std::string keyToBase64(const IdentityKey& key);
bool keyFromBase64(const std::string& text, IdentityKey& key);

}  // namespace management
}  // namespace zelto
}  // namespace com
