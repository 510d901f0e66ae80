/*
 * Carries out both sides of the Noise IK handshake over libsodium and turns the result into one
 * transport cipher per direction. Handshake keeps a running transcript hash h_, a chaining key ck_
 * and a current cipher: mixHash binds bytes into h_, mixKey advances ck_ and replaces the cipher,
 * and encryptAndHash and decryptAndHash use h_ as associated data. The initiator writes message 1
 * and reads message 2, the responder the reverse. Both must mix equal values in the same order, or
 * a tag check fails. A recorded fault ends the handshake; once it is complete, transportKeys
 * splits ck_.
 */
#include "zlwire/noise.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace com {
namespace zelto {
namespace management {
namespace noise {

static_assert(crypto_scalarmult_curve25519_BYTES == kKeyBytes, "X25519 key size");
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes, "cipher key size");
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes, "tag size");
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12, "96-bit nonce");

namespace {

// A function-local static runs sodium_init once, and other threads wait for it.
void cryptoInit() {
    static const int kStatus = sodium_init();
    if (kStatus < 0) throw std::runtime_error("cannot start libsodium");
}

using Nonce = std::array<uint8_t, 12>;

// The counter goes little-endian into bytes 4 to 11, behind four zero bytes. For n = 258, byte 4
// gets the low byte 2, byte 5 gets 258 >> 8 = 1, and the rest stay 0.
Nonce nonceBytes(uint64_t n) {
    Nonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return nonce;
}

// Hashes data and then more as one input, so hkdf can add its counter byte without a joined
// buffer. The key must hold kHashBytes bytes.
Hash hmac(const uint8_t* key, const uint8_t* data, std::size_t size, const uint8_t* more = nullptr,
          std::size_t moreSize = 0) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key, kHashBytes);
    crypto_auth_hmacsha256_update(&state, data, size);
    if (moreSize > 0) crypto_auth_hmacsha256_update(&state, more, moreSize);
    Hash out;
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

// The framework's HKDF: up to three outputs chained from HMAC-SHA-256 under the chaining key.
void hkdf(const Hash& chainingKey, const uint8_t* ikm, std::size_t ikmSize, Hash& out1, Hash& out2,
          Hash* out3) {
    // tempKey is computed before out1 is written, which lets mixKey pass ck_ as both chainingKey
    // and out1.
    Hash tempKey = hmac(chainingKey.data(), ikm, ikmSize);
    const uint8_t one = 1, two = 2, three = 3;
    out1 = hmac(tempKey.data(), &one, 1);
    // Each later output covers the one before it and a counter byte: here the 32 bytes of out1
    // followed by 2, 33 bytes in total.
    out2 = hmac(tempKey.data(), out1.data(), out1.size(), &two, 1);
    if (out3 != nullptr) *out3 = hmac(tempKey.data(), out2.data(), out2.size(), &three, 1);
    sodium_memzero(tempKey.data(), tempKey.size());
}

// Counts public key derivations as well as agreements. No other memory depends on it, so relaxed
// ordering is enough.
std::atomic<uint64_t> x25519Count{0};

}  // namespace

uint64_t x25519Operations() {
    return x25519Count.load(std::memory_order_relaxed);
}

bool x25519(const Key& privateKey, const Key& publicKey, Key& shared) {
    cryptoInit();
    x25519Count.fetch_add(1, std::memory_order_relaxed);
    return crypto_scalarmult_curve25519(shared.data(), privateKey.data(), publicKey.data()) == 0;
}

// Plain random bytes serve as a private key because libsodium clamps the scalar while multiplying.
// The local copy is wiped once the pair holds its own.
KeyPair KeyPair::generate() {
    cryptoInit();
    Key privateKey;
    randombytes_buf(privateKey.data(), privateKey.size());
    KeyPair pair = fromPrivateKey(privateKey);
    sodium_memzero(privateKey.data(), privateKey.size());
    return pair;
}

KeyPair KeyPair::fromPrivateKey(const Key& privateKey) {
    cryptoInit();
    KeyPair pair;
    pair.privateKey = privateKey;
    x25519Count.fetch_add(1, std::memory_order_relaxed);
    crypto_scalarmult_curve25519_base(pair.publicKey.data(), pair.privateKey.data());
    return pair;
}

CipherState::CipherState(const Key& key) : key_(key), hasKey_(true) {
    cryptoInit();
}

CipherState::~CipherState() {
    sodium_memzero(key_.data(), key_.size());
}

// Works in place: with a key set, data needs kTagBytes of room behind its size bytes of text, and
// the tag goes there. Without a key the text stays as it is and no tag is written.
bool CipherState::encrypt(const void* ad, std::size_t adSize, uint8_t* data, std::size_t size) {
    if (!hasKey_) return true;
    // The last nonce is reserved by the framework; nobody sends 2^64 - 1 frames, but a wrapped
    // counter would reuse a nonce, so it is refused rather than assumed away.
    if (nonce_ == std::numeric_limits<uint64_t>::max()) return false;
    const Nonce nonce = nonceBytes(nonce_);
    unsigned long long tagSize = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, data + size, &tagSize, data, size,
                                                       static_cast<const unsigned char*>(ad),
                                                       adSize, nullptr, nonce.data(), key_.data());
    // The nonce does not travel with the frame, so sender and receiver must each count one step
    // per sealed frame to stay aligned.
    ++nonce_;
    return true;
}

// Here size includes the tag, unlike in encrypt: 22 bytes are 6 of text and 16 of tag. Input
// shorter than a tag is refused first, since size - kTagBytes would wrap round.
bool CipherState::decrypt(const void* ad, std::size_t adSize, uint8_t* data, std::size_t size) {
    if (!hasKey_) return true;
    if (size < kTagBytes || nonce_ == std::numeric_limits<uint64_t>::max()) return false;
    const Nonce nonce = nonceBytes(nonce_);
    const std::size_t textSize = size - kTagBytes;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            data, nullptr, data, textSize, data + textSize, static_cast<const unsigned char*>(ad),
            adSize, nonce.data(), key_.data()) != 0)
        return false;
    // Reached only when the tag matched, so a refused frame leaves the counter alone and the
    // expected frame can still open.
    ++nonce_;
    return true;
}

Handshake::Handshake(Role role, const std::string& prologue, const KeyPair& localStatic,
                     const Key& remoteStatic, const KeyPair& ephemeral)
    : role_(role), s_(localStatic), e_(ephemeral) {
    cryptoInit();
    static_assert(sizeof kProtocolName - 1 == kHashBytes, "the name is h itself, unhashed");
    std::memcpy(h_.data(), kProtocolName, kHashBytes);
    // Both values start equal and then part: mixHash changes only h_, mixKey only ck_ and the
    // cipher.
    ck_ = h_;
    mixHash(prologue.data(), prologue.size());
    // The pre-message "<- s": both sides mix the responder's static public key.
    if (role_ == Role::kInitiator) {
        // The remoteStatic argument is used only here; a responder learns rs_ from message 1
        // instead.
        rs_ = remoteStatic;
        mixHash(rs_.data(), rs_.size());
    } else {
        mixHash(s_.publicKey.data(), s_.publicKey.size());
    }
}

Handshake::Handshake(const std::string& prologue, const KeyPair& localStatic)
    : Handshake(Role::kResponder, prologue, localStatic, Key{}, KeyPair{}) {
    // Marks e_ as an empty placeholder, so that writeMessage generates a real pair before it sends
    // the public half.
    hasEphemeral_ = false;
}

// cipher_ needs no line here, because CipherState wipes its own key.
Handshake::~Handshake() {
    sodium_memzero(s_.privateKey.data(), s_.privateKey.size());
    sodium_memzero(e_.privateKey.data(), e_.privateKey.size());
    sodium_memzero(ck_.data(), ck_.size());
}

// True for the initiator at step 0 and for the responder at any later step, even after the last
// message, which is why callers test complete() too.
bool Handshake::myTurnToWrite() const {
    return (role_ == Role::kInitiator) == (step_ == 0);
}

void Handshake::mixHash(const void* data, std::size_t size) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, h_.data(), h_.size());
    crypto_hash_sha256_update(&state, static_cast<const unsigned char*>(data), size);
    crypto_hash_sha256_final(&state, h_.data());
}

void Handshake::mixKey(const uint8_t* ikm, std::size_t size) {
    Hash key;
    hkdf(ck_, ikm, size, ck_, key, nullptr);
    // Replaces the whole cipher, so nonce counting starts afresh under the new key.
    cipher_ = CipherState(key);
    sodium_memzero(key.data(), key.size());
}

bool Handshake::mixDh(const Key& privateKey, const Key& publicKey) {
    // libsodium refuses a peer key of small order, whose result would be all zeros and known to
    // anyone; such a key comes only from an attacker.
    Key shared;
    const bool ok = x25519(privateKey, publicKey, shared);
    if (ok) mixKey(shared.data(), shared.size());
    sodium_memzero(shared.data(), shared.size());
    return ok;
}

bool Handshake::mixShared(const Key& shared) {
    // What x25519 refuses for a computed agreement is refused for a given one too.
    static const Key kZero{};
    if (sodium_memcmp(shared.data(), kZero.data(), kKeyBytes) == 0) return false;
    mixKey(shared.data(), shared.size());
    return true;
}

bool Handshake::encryptAndHash(const uint8_t* plaintext, std::size_t size, std::string& out) {
    const std::size_t start = out.size();
    out.append(reinterpret_cast<const char*>(plaintext), size);
    if (cipher_.hasKey()) out.append(kTagBytes, '\0');
    auto* data = reinterpret_cast<uint8_t*>(&out[start]);
    if (!cipher_.encrypt(h_.data(), h_.size(), data, size)) return false;
    // Mixes the ciphertext with its tag, and only after sealing: the receiver must open with the
    // h_ from before this step.
    mixHash(data, out.size() - start);
    return true;
}

bool Handshake::decryptAndHash(const uint8_t* data, std::size_t size, std::string& plaintext) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    auto* bytes = reinterpret_cast<uint8_t*>(&copy[0]);
    const Hash h = h_;
    if (!cipher_.decrypt(h.data(), h.size(), bytes, size)) return false;
    // Mixes the received bytes rather than copy, which holds plaintext by now; the sender hashed
    // the ciphertext too.
    mixHash(data, size);
    plaintext.assign(copy, 0, cipher_.hasKey() ? size - kTagBytes : size);
    sodium_memzero(&copy[0], copy.size());
    return true;
}

bool Handshake::fail(Fault fault) {
    fault_ = fault;
    return false;
}

// Appends to out, which must not be the same string as payload, because out grows before payload
// is read. A call out of turn returns false without recording a fault, whereas the reading methods
// record kOutOfTurn.
bool Handshake::writeMessage(const std::string& payload, std::string& out) {
    if (fault_ != Fault::kNone || complete() || !myTurnToWrite()) return false;
    if (!hasEphemeral_) {
        e_ = KeyPair::generate();
        hasEphemeral_ = true;
    }
    const std::size_t start = out.size();
    out.append(reinterpret_cast<const char*>(e_.publicKey.data()), e_.publicKey.size());
    mixHash(e_.publicKey.data(), e_.publicKey.size());
    bool ok;
    if (role_ == Role::kInitiator) {
        // e, es, s, ss
        ok = mixDh(e_.privateKey, rs_) &&
             encryptAndHash(s_.publicKey.data(), s_.publicKey.size(), out) &&
             mixDh(s_.privateKey, rs_);
    } else {
        // e, ee, se
        ok = mixDh(e_.privateKey, re_) && mixDh(e_.privateKey, rs_);
    }
    ok =
        ok && encryptAndHash(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out);
    if (!ok) {
        // Takes back the partial message, but h_ and ck_ have already moved on, so the fault has
        // to bar further use.
        out.resize(start);
        return fail(Fault::kMessage);
    }
    ++step_;
    return true;
}

// Handles message 1 up to the initiator's static key and leaves rs_ filled in. The ss agreement
// and the payload wait for finishMessage1.
bool Handshake::readStatic(const std::string& message) {
    // e, es, s
    if (fault_ != Fault::kNone || role_ != Role::kResponder || step_ != 0 || staticRead_) {
        if (fault_ == Fault::kNone) fault_ = Fault::kOutOfTurn;
        return false;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    if (message.size() < kMessage1Overhead) return fail(Fault::kMessage);
    std::memcpy(re_.data(), data, kKeyBytes);
    mixHash(re_.data(), re_.size());
    if (!mixDh(s_.privateKey, re_)) return fail(Fault::kMessage);
    std::string staticKey;
    // This is the first tag check, so a different prologue or responder key shows up here as
    // kStaticKey, not at the payload.
    if (!decryptAndHash(data + kKeyBytes, kKeyBytes + kTagBytes, staticKey))
        return fail(Fault::kStaticKey);
    std::memcpy(rs_.data(), staticKey.data(), kKeyBytes);
    // The payload is still sealed, and finishMessage1 is not handed the message again.
    message1_ = message;
    staticRead_ = true;
    return true;
}

// Takes the ss agreement ready-made in staticShared, or computes it when that is null. A value
// other than the DH of s_ and rs_ gives the wrong cipher key, and the payload tag fails.
bool Handshake::finishMessage1(const Key* staticShared, std::string& payload) {
    // ss, payload
    if (fault_ != Fault::kNone || !staticRead_) {
        if (fault_ == Fault::kNone) fault_ = Fault::kOutOfTurn;
        return false;
    }
    // Cleared before any work, so one readStatic permits one finish, whether or not it succeeds.
    staticRead_ = false;
    const auto* data = reinterpret_cast<const uint8_t*>(message1_.data());
    // 32 for the ephemeral key, 32 for the static key and 16 for its tag put the payload at offset
    // 80. The length check in readStatic keeps the subtraction below from wrapping.
    const std::size_t used = kKeyBytes + kKeyBytes + kTagBytes;
    const bool mixed =
        staticShared != nullptr ? mixShared(*staticShared) : mixDh(s_.privateKey, rs_);
    const bool ok = mixed && decryptAndHash(data + used, message1_.size() - used, payload);
    message1_.clear();
    if (!ok) return fail(Fault::kMessage);
    ++step_;
    return true;
}

bool Handshake::readMessage2(const uint8_t* data, std::size_t size, std::string& payload) {
    // e, ee, se
    if (size < kMessage2Overhead) return fail(Fault::kMessage);
    std::memcpy(re_.data(), data, kKeyBytes);
    mixHash(re_.data(), re_.size());
    // Mirrors the responder's writeMessage: s_ with re_ gives the same secret as the responder's
    // e_ with rs_. Swapping the two agreements would chain ck_ differently and fail the payload
    // tag.
    if (!mixDh(e_.privateKey, re_) || !mixDh(s_.privateKey, re_) ||
        !decryptAndHash(data + kKeyBytes, size - kKeyBytes, payload))
        return fail(Fault::kMessage);
    return true;
}

bool Handshake::readMessage(const std::string& message, std::string& payload) {
    if (fault_ != Fault::kNone || complete() || myTurnToWrite()) {
        if (fault_ == Fault::kNone) fault_ = Fault::kOutOfTurn;
        return false;
    }
    // finishMessage1 advances step_ itself, while readMessage2 leaves that to the code below.
    if (role_ == Role::kResponder) return readStatic(message) && finishMessage1(nullptr, payload);
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    if (!readMessage2(data, message.size(), payload)) return false;
    ++step_;
    return true;
}

TransportKeys Handshake::transportKeys() const {
    if (!complete()) throw std::logic_error("the handshake is not complete");
    Hash first, second;
    // Splits ck_ with empty input and does not change it, so a repeated call yields the same two
    // keys.
    hkdf(ck_, nullptr, 0, first, second, nullptr);
    TransportKeys keys;
    // The first key protects what the initiator sends, the second what the responder sends.
    const bool initiator = role_ == Role::kInitiator;
    keys.send = CipherState(initiator ? first : second);
    keys.receive = CipherState(initiator ? second : first);
    sodium_memzero(first.data(), first.size());
    sodium_memzero(second.data(), second.size());
    return keys;
}

}  // namespace noise
}  // namespace management
}  // namespace zelto
}  // namespace com
