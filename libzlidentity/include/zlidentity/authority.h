// The fleet authority's Ed25519 key pair (libsodium's crypto_sign): it signs certificates and
// revocation lists, and is kept offline. Its private file, its public line and its fingerprint
// (docs/keys.md). Pure code over text; the private file is read by identity_file.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {

// The first word of an authority's public line and of its private file.
constexpr char kAuthorityKeyType[] = "zelto-ed25519";
constexpr char kAuthorityPrivateKeyType[] = "zelto-ed25519-authority-private";

constexpr std::size_t kAuthorityKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// An Ed25519 public key; same 32-byte shape as an X25519 key, so the base64 and fingerprint
// functions of zlwire/key_text.h serve both.
using AuthorityKey = IdentityKey;
using AuthoritySeed = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, kSignatureBytes>;

// The seed is the secret: the signing key is derived from it each time it signs, so that only
// 32 secret bytes live in memory and in the file.
struct AuthorityKeyPair {
    AuthoritySeed seed{};
    AuthorityKey publicKey{};

    static AuthorityKeyPair generate();
    static AuthorityKeyPair fromSeed(const AuthoritySeed& seed);
    // Ed25519 signature (crypto_sign_detached) of `size` bytes at `message`.
    Signature sign(const void* message, std::size_t size) const;
    Signature sign(const std::string& message) const {
        return sign(message.data(), message.size());
    }
};

// True when `signature` is the authority's over exactly the `size` bytes at `message`
// (crypto_sign_verify_detached: it also refuses a non-canonical signature or a small-order key).
bool verifySignature(const AuthorityKey& authority, const void* message, std::size_t size,
                     const Signature& signature);

// "SHA256:" + base64 of SHA-256 of the 32 raw public key bytes, as for X25519 keys.
std::string authorityFingerprint(const AuthorityKey& key);

// The public line: "zelto-ed25519 <base64 public key> <comment>", LF-terminated.
struct AuthorityPublicKeyText {
    AuthorityKey key{};
    std::string comment;
};
std::string formatAuthorityPublicKey(const AuthorityKey& key, const std::string& comment);
AuthorityPublicKeyText parseAuthorityPublicKey(const std::string& text);

// The private file: "zelto-ed25519-authority-private <base64 seed> <base64 public key>". The
// public key must be the seed's, so that a damaged or edited file is detected.
std::string formatAuthorityPrivateKey(const AuthorityKeyPair& pair);
AuthorityKeyPair parseAuthorityPrivateKey(const std::string& text);

}  // namespace management
}  // namespace zelto
}  // namespace com
