// The Noise protocol framework's NNpsk0 handshake with X25519, ChaCha20-Poly1305 and SHA-256
// (Noise_NNpsk0_25519_ChaChaPoly_SHA256, revision 34), built on libsodium's primitives, and the
// cipher states that protect the frames after it. Pure code over bytes.
//
//   initiator -> responder:  psk, e    (message 1)
//   responder -> initiator:  e, ee     (message 2)
//
// Both sides hold the same 32-byte pre-shared key; each brings a fresh ephemeral X25519 key pair,
// so that a key stolen later does not open recorded sessions. After message 2 both sides have one
// cipher state per direction. The management handshake (handshake.h) carries the two messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace com {
namespace zelto {
namespace management {
namespace noise {

constexpr char kProtocolName[] = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kTagBytes = 16;
// A handshake message with an empty payload: the ephemeral public key and the payload's tag.
constexpr std::size_t kEmptyMessageBytes = kKeyBytes + kTagBytes;

using Key = std::array<uint8_t, kKeyBytes>;
using Hash = std::array<uint8_t, kHashBytes>;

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

    // `ephemeral`: this side's key pair for this one handshake (KeyPair::generate()).
    Handshake(Role role, const Key& psk, const std::string& prologue, const KeyPair& ephemeral);
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // The initiator writes message 1 and the responder message 2, carrying `payload` encrypted;
    // the message is appended to `out`. False when called out of turn.
    bool writeMessage(const std::string& payload, std::string& out);
    // The responder reads message 1 and the initiator message 2; `payload` receives the
    // decrypted payload. False when the message is out of turn, malformed, or does not
    // authenticate (another key, another prologue, an altered message).
    bool readMessage(const std::string& message, std::string& payload);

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
    void mixKeyAndHash(const uint8_t* ikm, std::size_t size);
    bool encryptAndHash(const std::string& plaintext, std::string& out);
    bool decryptAndHash(const uint8_t* data, std::size_t size, std::string& plaintext);
    bool dh(const Key& privateKey, const Key& publicKey, Key& shared) const;

    Role role_;
    Key psk_;
    KeyPair e_;
    Key re_{};
    Hash h_{};
    Hash ck_{};
    CipherState cipher_;
    int step_ = 0;  // messages passed: 0, 1, 2
    bool failed_ = false;
};

}  // namespace noise
}  // namespace management
}  // namespace zelto
}  // namespace com
