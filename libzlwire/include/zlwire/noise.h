// The Noise protocol framework's IK handshake with X25519, ChaCha20-Poly1305 and SHA-256
// (Noise_IK_25519_ChaChaPoly_SHA256, revision 34), built on libsodium's primitives, and the
// cipher states that protect the frames after it. Pure code over bytes.
//
//   <- s                                    (the initiator knows the responder's static key)
//   initiator -> responder:  e, es, s, ss   (message 1)
//   responder -> initiator:  e, ee, se      (message 2)
//
// Each side holds a static X25519 key pair of its own and knows the other's public key (the
// responder learns the initiator's from message 1 and decides whether to accept it); each brings a
// fresh ephemeral key pair, so that a static key stolen later does not open what follows message 2
// in recorded sessions. Message 1's payload is protected by the static keys alone (es, ss): it is
// authenticated but replayable. After message 2 both sides have one cipher state per direction.
// The management handshake (handshake.h) carries the two messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace com {
namespace zelto {
namespace management {
namespace noise {

constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_SHA256";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kTagBytes = 16;
// Message 1 with an empty payload: the ephemeral key, the encrypted static key and its tag, the
// payload's tag. Message 2 adds the ephemeral key and the payload's tag to its payload.
constexpr std::size_t kMessage1Overhead = kKeyBytes + kKeyBytes + kTagBytes + kTagBytes;
constexpr std::size_t kMessage2Overhead = kKeyBytes + kTagBytes;

using Key = std::array<uint8_t, kKeyBytes>;
using Hash = std::array<uint8_t, kHashBytes>;

// Every X25519 operation this process has computed since it started, the fixed-base ones that
// make key pairs included: the seam through which tests check that a refused hello cost none.
// Counted on every thread; read it where no other thread computes any, or compare two readings.
uint64_t x25519Operations();

// X25519 of `privateKey` and `publicKey` into `shared`, counted. False for a public key of small
// order, whose result (all zeros) anyone knows.
bool x25519(const Key& privateKey, const Key& publicKey, Key& shared);

struct KeyPair {
    Key privateKey{};
    Key publicKey{};

    // A fresh key pair from the kernel's random source.
    static KeyPair generate();
    // The key pair of a given private key (tests and worked examples use fixed ones).
    static KeyPair fromPrivateKey(const Key& privateKey);
};

// One direction's key and nonce counter: ChaCha20-Poly1305 (IETF), the 96-bit nonce being 32
// zero bits and the counter in little-endian order. Each call uses the next nonce, so a frame
// that is replayed, reordered, dropped or altered fails to decrypt. Wipes its key on destruction.
class CipherState {
  public:
    CipherState() = default;
    explicit CipherState(const Key& key);
    ~CipherState();
    CipherState(const CipherState& other) = default;
    CipherState& operator=(const CipherState& other) = default;

    bool hasKey() const { return hasKey_; }
    uint64_t nonce() const { return nonce_; }

    // Encrypts `size` bytes at `data` in place and writes the tag right after them: `data` must
    // have room for size + kTagBytes. Without a key the bytes stay as they are and no tag is
    // written. False only when the nonces are used up (after 2^64 - 1 messages).
    bool encrypt(const void* ad, std::size_t adSize, uint8_t* data, std::size_t size);
    // Decrypts in place the `size` bytes at `data`, the last kTagBytes of which are the tag; the
    // plaintext is the first size - kTagBytes bytes. False, with the nonce unchanged, when the
    // bytes do not authenticate (or are shorter than a tag).
    bool decrypt(const void* ad, std::size_t adSize, uint8_t* data, std::size_t size);

  private:
    Key key_{};
    uint64_t nonce_ = 0;
    bool hasKey_ = false;
};

// The two directions after the handshake, seen from one side.
struct TransportKeys {
    CipherState send;
    CipherState receive;
};

class Handshake {
  public:
    enum class Role { kInitiator, kResponder };
    // Why readMessage failed.
    enum class Fault {
        kNone,
        // Message 1's static key did not open: the initiator made it for another responder key,
        // or it was altered on the way.
        kStaticKey,
        // Too short, an ephemeral or static key of small order, or a payload that does not
        // authenticate (altered, or made by someone without the static key it names).
        kMessage,
        // Out of turn, or after an earlier failure.
        kOutOfTurn,
    };

    // `localStatic`: this side's own key pair. `remoteStatic`: for the initiator, the
    // responder's public key it expects (pinned); ignored by the responder, which learns the
    // initiator's from message 1. `ephemeral`: a fresh key pair for this one handshake
    // (KeyPair::generate()).
    Handshake(Role role, const std::string& prologue, const KeyPair& localStatic,
              const Key& remoteStatic, const KeyPair& ephemeral);
    // A responder whose ephemeral key pair is made only when it writes message 2: a message 1
    // that is refused costs no key pair.
    Handshake(const std::string& prologue, const KeyPair& localStatic);
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // The initiator writes message 1 and the responder message 2, carrying `payload` encrypted;
    // the message is appended to `out`. False when called out of turn.
    bool writeMessage(const std::string& payload, std::string& out);
    // The responder reads message 1 and the initiator message 2; `payload` receives the
    // decrypted payload. False when the message does not pass; fault() says why.
    bool readMessage(const std::string& message, std::string& payload);
    Fault fault() const { return fault_; }

    // The responder's read of message 1 in two steps, so that the caller can decide on the
    // client's key before the second DH, or hand in a static-static agreement it computed once
    // for that key. readStatic takes e, es and s: afterwards remoteStatic() is the client's key
    // (1 X25519). finishMessage1 takes ss and the payload: with `staticShared` the agreement
    // DH(own static private, remoteStatic()) given, otherwise computed here (1 X25519).
    // readMessage on the responder is the two in a row. False with fault() as readMessage.
    bool readStatic(const std::string& message);
    bool finishMessage1(const Key* staticShared, std::string& payload);

    // The other side's static public key: the responder knows it once message 1 has passed.
    const Key& remoteStatic() const { return rs_; }
    // True once both messages have passed.
    bool complete() const { return step_ == 2; }
    // This side's cipher states; only when complete().
    TransportKeys transportKeys() const;
    // The handshake hash h: the same on both sides once complete.
    const Hash& handshakeHash() const { return h_; }

  private:
    bool myTurnToWrite() const;
    void mixHash(const void* data, std::size_t size);
    void mixKey(const uint8_t* ikm, std::size_t size);
    bool mixDh(const Key& privateKey, const Key& publicKey);
    bool encryptAndHash(const uint8_t* plaintext, std::size_t size, std::string& out);
    bool decryptAndHash(const uint8_t* data, std::size_t size, std::string& plaintext);
    bool mixShared(const Key& shared);
    bool readMessage2(const uint8_t* data, std::size_t size, std::string& payload);
    bool fail(Fault fault);

    Role role_;
    KeyPair s_;
    KeyPair e_;
    bool hasEphemeral_ = true;
    // Message 1 between readStatic and finishMessage1.
    std::string message1_;
    bool staticRead_ = false;
    Key rs_{};
    Key re_{};
    Hash h_{};
    Hash ck_{};
    CipherState cipher_;
    int step_ = 0;  // messages passed: 0, 1, 2
    Fault fault_ = Fault::kNone;
};

}  // namespace noise
}  // namespace management
}  // namespace zelto
}  // namespace com
