/*
 * Derives Ed25519 key pairs from 32-byte seeds, signs and verifies with libsodium, and converts
 * keys to and from one-line texts. A pair holds the seed and the public key; the longer signing
 * key is rebuilt in a SigningKey whenever a public key or a signature is needed. Generating a pair
 * and parsing a private key both go through fromSeed, so the public key they return is computed
 * from the seed. Malformed key text is reported with IdentityError, while verification answers
 * with a bool.
 */
#include "zlidentity/authority.h"

#include <sodium.h>

#include <stdexcept>

#include "identity_text.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// The 64-byte signing key libsodium wants (seed and public key), wiped when it goes.
struct SigningKey {
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> bytes{};
    AuthorityKey publicKey{};
    explicit SigningKey(const AuthoritySeed& seed) {
        // sodium_init returns 1 when the library is already running, so only a negative result is
        // a failure and repeated construction is fine.
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
        crypto_sign_seed_keypair(publicKey.data(), bytes.data(), seed.data());
    }
    ~SigningKey() { sodium_memzero(bytes.data(), bytes.size()); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
};

}  // namespace

AuthorityKeyPair AuthorityKeyPair::generate() {
    AuthoritySeed seed{};
    randomBytes(seed.data(), seed.size());
    AuthorityKeyPair pair = fromSeed(seed);
    // Clears the local copy only; the returned pair still carries the seed. A plain memset here
    // could be optimised away.
    sodium_memzero(seed.data(), seed.size());
    return pair;
}

AuthorityKeyPair AuthorityKeyPair::fromSeed(const AuthoritySeed& seed) {
    AuthorityKeyPair pair;
    pair.seed = seed;
    // The temporary dies at the end of this statement, which wipes the expanded secret once the
    // public key is copied out.
    pair.publicKey = SigningKey(seed).publicKey;
    return pair;
}

// Signs from the seed alone, so the pair's publicKey member has no influence on the result. Throws
// std::runtime_error when libsodium cannot start.
Signature AuthorityKeyPair::sign(const void* message, std::size_t size) const {
    const SigningKey key(seed);
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, static_cast<const unsigned char*>(message),
                         size, key.bytes.data());
    return signature;
}

bool verifySignature(const AuthorityKey& authority, const void* message, std::size_t size,
                     const Signature& signature) {
    // Unlike sign, a library that cannot start does not throw here: the signature counts as not
    // verified.
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(signature.data(), static_cast<const unsigned char*>(message),
                                       size, authority.data()) == 0;
}

std::string authorityFingerprint(const AuthorityKey& key) {
    return fingerprint(key);
}

std::string formatAuthorityPublicKey(const AuthorityKey& key, const std::string& comment) {
    identity_text::checkComment(comment);
    std::string line = std::string(kAuthorityKeyType) + " " + keyToBase64(key);
    if (!comment.empty()) line += " " + comment;
    return line + "\n";
}

AuthorityPublicKeyText parseAuthorityPublicKey(const std::string& text) {
    const std::string line = identity_text::singleLine(text, "the authority's public key line");
    const std::vector<std::string> fields = identity_text::splitFields(line, 3);
    if (fields.empty()) throw IdentityError("holds no key");
    if (fields[0] != kAuthorityKeyType) {
        throw IdentityError("unknown key type '" + fields[0] + "' (" + kAuthorityKeyType + ")");
    }
    AuthorityPublicKeyText result;
    if (fields.size() < 2) throw IdentityError("no key after the type");
    // 32 bytes take 44 characters: 30 bytes give 40, and the last 2 give three more plus one '='.
    if (!keyFromBase64(fields[1], result.key)) {
        throw IdentityError("the key is not 44 characters of base64 of 32 bytes");
    }
    if (fields.size() == 3) result.comment = fields[2];
    // The same check that formatAuthorityPublicKey makes, run on an empty string when the line has
    // no comment.
    identity_text::checkComment(result.comment);
    return result;
}

std::string formatAuthorityPrivateKey(const AuthorityKeyPair& pair) {
    return std::string(kAuthorityPrivateKeyType) + " " + keyToBase64(pair.seed) + " " +
           keyToBase64(pair.publicKey) + "\n";
}

// The texts never quote the file: whatever it holds may be the secret.
AuthorityKeyPair parseAuthorityPrivateKey(const std::string& text) {
    const std::string line = identity_text::singleLine(text, "the authority key line");
    // The limit is one above the three fields expected, so extra text shows in the count and is
    // refused below.
    const std::vector<std::string> fields = identity_text::splitFields(line, 4);
    if (fields.empty()) throw IdentityError("holds no key");
    if (fields[0] == kAuthorityKeyType) {
        throw IdentityError(std::string("holds an authority's public key (") + kAuthorityKeyType +
                            "), not its private key");
    }
    if (fields[0] == kPrivateKeyType) {
        throw IdentityError(std::string("holds an X25519 private key (") + kPrivateKeyType +
                            "), not an authority key");
    }
    if (fields[0] != kAuthorityPrivateKeyType) {
        throw IdentityError(std::string("does not begin with ") + kAuthorityPrivateKeyType);
    }
    if (fields.size() != 3) {
        throw IdentityError(std::string("expected '") + kAuthorityPrivateKeyType +
                            " <seed> <public key>' on one line");
    }
    AuthoritySeed seed{};
    AuthorityKey publicKey{};
    if (!keyFromBase64(fields[1], seed)) {
        throw IdentityError("the seed is not 44 characters of base64 of 32 bytes");
    }
    if (!keyFromBase64(fields[2], publicKey)) {
        throw IdentityError("the public key is not 44 characters of base64 of 32 bytes");
    }
    AuthorityKeyPair pair = AuthorityKeyPair::fromSeed(seed);
    // Done before the comparison, so that the throw on a mismatch cannot skip it.
    sodium_memzero(seed.data(), seed.size());
    // The stored public key is only a cross-check: a seed altered to another valid one derives a
    // different key and is refused.
    if (!constantTimeEqual(pair.publicKey.data(), publicKey.data(), publicKey.size())) {
        throw IdentityError("the public key " + fingerprint(publicKey) +
                            " does not belong to the seed");
    }
    return pair;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
