// The cheap proof a component under load asks of a client before it does any Diffie-Hellman
// work for it (docs/management-protocol.md, "Handshakes under load"). The component sends a
// random challenge; the client answers with a hint that names its key without showing it and a
// MAC over the challenge and its message 1, both keyed by the static-static agreement ss that
// only the holder of a listed key and the component can compute. The component keeps ss of
// every listed key already, so checking a proof costs it two HMACs and a table lookup.
//
//   K    = HMAC-SHA-256(ss, "zl-management proof")
//   hint = HMAC-SHA-256(K, "hint" || challenge), first 16 bytes
//   mac  = HMAC-SHA-256(K, "mac" || challenge || message 1), first 16 bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace management {

constexpr std::size_t kChallengeBytes = 16;
constexpr std::size_t kProofTagBytes = 16;
// The lowest protocol version whose clients answer a challenge.
constexpr uint32_t kChallengeVersion = 4;

using Challenge = std::array<uint8_t, kChallengeBytes>;
using ProofTag = std::array<uint8_t, kProofTagBytes>;

// A hello's "proof": the challenge it answers, the hint and the MAC.
struct Proof {
    Challenge challenge{};
    ProofTag hint{};
    ProofTag mac{};
};

// K from the static-static agreement.
noise::Hash proofKey(const noise::Key& staticShared);
ProofTag proofHint(const noise::Hash& key, const Challenge& challenge);
ProofTag proofMac(const noise::Hash& key, const Challenge& challenge, const std::string& message1);

// The client's side: the proof for `message1` from its own key pair and the component's public
// key (one X25519 for ss). False when the component's key is of small order.
bool makeProof(const noise::KeyPair& client, const noise::Key& component,
               const Challenge& challenge, const std::string& message1, Proof& out);

}  // namespace management
}  // namespace zelto
}  // namespace com
