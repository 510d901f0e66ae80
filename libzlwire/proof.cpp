/*
 * Builds the proof a client gives for a challenge. makeProof combines the client's private key
 * with the component's public key by X25519, proofKey turns the result into an HMAC key, and that
 * key makes two tags: a hint over the challenge alone and a mac over the challenge and the first
 * message. The holder of the component's private key reaches the same shared value from the
 * client's public key, and so can compute the same tags.
 */
#include "zlwire/proof.h"

#include <sodium.h>

#include <cstring>

namespace com {
namespace zelto {
namespace management {

namespace {

constexpr char kKeyLabel[] = "zl-management proof";
// The label is hashed first, which keeps a hint apart from the mac of an empty message for the
// same challenge.
constexpr char kHintLabel[] = "hint";
constexpr char kMacLabel[] = "mac";

// HMAC-SHA-256 under a 32-byte key over `label` then the two parts, cut to its first 16 bytes.
ProofTag truncatedHmac(const noise::Hash& key, const char* label, const uint8_t* first,
                       std::size_t firstSize, const void* second, std::size_t secondSize) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label),
                                  std::strlen(label));
    crypto_auth_hmacsha256_update(&state, first, firstSize);
    // Skips the null pointer that proofHint passes as its second part.
    if (secondSize > 0)
        crypto_auth_hmacsha256_update(&state, static_cast<const unsigned char*>(second),
                                      secondSize);
    noise::Hash full;
    crypto_auth_hmacsha256_final(&state, full.data());
    sodium_memzero(&state, sizeof state);
    ProofTag tag;
    std::memcpy(tag.data(), full.data(), tag.size());
    return tag;
}

}  // namespace

noise::Hash proofKey(const noise::Key& staticShared) {
    noise::Hash key;
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, staticShared.data(), staticShared.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kKeyLabel),
                                  sizeof kKeyLabel - 1);
    crypto_auth_hmacsha256_final(&state, key.data());
    sodium_memzero(&state, sizeof state);
    return key;
}

ProofTag proofHint(const noise::Hash& key, const Challenge& challenge) {
    return truncatedHmac(key, kHintLabel, challenge.data(), challenge.size(), nullptr, 0);
}

ProofTag proofMac(const noise::Hash& key, const Challenge& challenge, const std::string& message1) {
    return truncatedHmac(key, kMacLabel, challenge.data(), challenge.size(), message1.data(),
                         message1.size());
}

bool makeProof(const noise::KeyPair& client, const noise::Key& component,
               const Challenge& challenge, const std::string& message1, Proof& out) {
    noise::Key shared;
    // On failure `out` is still untouched.
    if (!noise::x25519(client.privateKey, component, shared)) return false;
    noise::Hash key = proofKey(shared);
    // The shared value and the derived key are wiped as soon as they have been used.
    sodium_memzero(shared.data(), shared.size());
    out.challenge = challenge;
    out.hint = proofHint(key, challenge);
    out.mac = proofMac(key, challenge, message1);
    sodium_memzero(key.data(), key.size());
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
