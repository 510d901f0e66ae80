/*
 * Checks the handshake and the transport ciphers first against fixed bytes, then against misuse
 * and damaged input. Two Handshake objects in one process hand strings to each other in place of a
 * network, while seal and open wrap CipherState so that tests can treat frames as strings. The
 * vector test compares exact bytes; the handshake tests after it draw new ephemeral keys on each
 * run, so they compare sizes, return values and state instead.
 */
#include "zlwire/noise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {
namespace noise {
namespace {

std::string bytes(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. A bad constant is reported and the test goes on.
    EXPECT_TRUE(fromHex(hex, &out[0], out.size())) << hex;
    return out;
}

std::string hex(const std::string& data) {
    return toHex(data.data(), data.size());
}

Key key(const std::string& hexText) {
    // Zeroed first, so that k has a defined value even if the conversion fails.
    Key k{};
    EXPECT_TRUE(fromHex(hexText, k));
    return k;
}

// Seals `plain` with `cipher` as the transport does: ciphertext followed by the tag.
std::string seal(CipherState& cipher, const std::string& plain) {
    // The tag's room is added before the call, and encrypt gets the size of the text alone:
    // "first" has 5 bytes and becomes a frame of 21.
    std::string out = plain + std::string(kTagBytes, '\0');
    EXPECT_TRUE(cipher.encrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&out[0]), plain.size()));
    return out;
}

// sealed is taken by value because decrypt overwrites its buffer; the caller's frame stays whole
// and can be tried again.
bool open(CipherState& cipher, std::string sealed, std::string& plain) {
    if (!cipher.decrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&sealed[0]), sealed.size()))
        return false;
    plain = sealed.substr(0, sealed.size() - kTagBytes);
    return true;
}

// The published test vector of Noise_NNpsk0_25519_ChaChaPoly_SHA256 (the cacophony vectors):
// two handshake messages with payloads, then four transport messages alternating directions.
struct VectorMessage {
    // Both fields are hex. A handshake ciphertext begins with the 32-byte ephemeral key: the first
    // has 32 + 16 payload + 16 tag = 64 bytes. A transport ciphertext is text plus tag, as in 11 +
    // 16 = 27 for the third.
    const char* payload;
    const char* ciphertext;
};
const char kPrologue[] = "4a6f686e2047616c74";
const char kPsk[] = "54686973206973206d7920417573747269616e20706572737065637469766521";
// The vector fixes both ephemeral private keys; with generated ones the ciphertexts would differ
// on each run and could not be compared.
const char kInitiatorEphemeral[] =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
const char kResponderEphemeral[] =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
// The final h, recomputed from the framework's MixHash and HKDF rules with Python's hashlib and
// hmac over the vector's prologue, key and messages. (The vector file's own "handshake_hash"
// entry, 054a32ea..., is defined otherwise and is not used: every ciphertext below, each made
// with h as associated data, already pins the chain down.)
const char kHandshakeHash[] = "f4d03dc34495c95729ea6de9e1b59004b59733102488b3e24bc441e0be208eaf";
const VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794479b962b8aff8485742ac32f905ba"
     "45369e2465fb59e138a93d67a0d1266b6a54"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d6062704d5a9c422a8e834423f8c"
     "1feada7e8d0d910a1a2cd030fb584221e3"},
    {"462e20412e20486179656b", "e632c3763d7669067383433197a3baddf146e9e70ad4b4e9e59e0f"},
    {"4361726c204d656e676572", "64c6bee32ea91c8474bb4c21d7a700109ad45af77b29764ba5eb1e"},
    {"4a65616e2d426170746973746520536179",
     "e2fa0bed0603b62d3ccac2ecabbf3fe33f3e86514909b323361626266cb2471cc8"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "0c01dc9cec1fe4ddd692e8dd32188aa351088dc91183639a53b57aa4692b5ebdef8b8ca111"},
};

TEST(Noise, MatchesThePublishedTestVector) {
    const std::string prologue = bytes(kPrologue);
    Handshake initiator(Handshake::Role::kInitiator, key(kPsk), prologue,
                        KeyPair::fromPrivateKey(key(kInitiatorEphemeral)));
    Handshake responder(Handshake::Role::kResponder, key(kPsk), prologue,
                        KeyPair::fromPrivateKey(key(kResponderEphemeral)));

    std::string message, payload;
    ASSERT_TRUE(initiator.writeMessage(bytes(kMessages[0].payload), message));
    EXPECT_EQ(hex(message), kMessages[0].ciphertext);
    ASSERT_TRUE(responder.readMessage(message, payload));
    EXPECT_EQ(hex(payload), kMessages[0].payload);

    // writeMessage appends to its output, so without this the answer would sit behind the first
    // message.
    message.clear();
    ASSERT_TRUE(responder.writeMessage(bytes(kMessages[1].payload), message));
    EXPECT_EQ(hex(message), kMessages[1].ciphertext);
    ASSERT_TRUE(initiator.readMessage(message, payload));
    EXPECT_EQ(hex(payload), kMessages[1].payload);

    ASSERT_TRUE(initiator.complete() && responder.complete());
    EXPECT_EQ(toHex(initiator.handshakeHash()), kHandshakeHash);
    EXPECT_EQ(toHex(responder.handshakeHash()), kHandshakeHash);

    TransportKeys i = initiator.transportKeys(), r = responder.transportKeys();
    // Entries 0 and 1 were the handshake. Even entries go from i.send to r.receive and odd ones
    // from r.send to i.receive, so each direction carries two frames and the second one checks
    // that the counter has moved on.
    for (std::size_t m = 2; m < sizeof kMessages / sizeof kMessages[0]; ++m) {
        const bool fromInitiator = m % 2 == 0;
        CipherState& sender = fromInitiator ? i.send : r.send;
        CipherState& receiver = fromInitiator ? r.receive : i.receive;
        const std::string sealed = seal(sender, bytes(kMessages[m].payload));
        EXPECT_EQ(hex(sealed), kMessages[m].ciphertext) << "message " << m;
        std::string plain;
        ASSERT_TRUE(open(receiver, sealed, plain)) << "message " << m;
        EXPECT_EQ(hex(plain), kMessages[m].payload);
    }
}

// Runs the handshake with empty payloads; false when either side refuses.
struct Pair {
    // Only builds the two ends; each test passes the messages itself. Key and prologue are given
    // per side so that a test can make the ends disagree.
    Pair(const Key& initiatorPsk, const Key& responderPsk, const std::string& initiatorPrologue,
         const std::string& responderPrologue)
        : initiator(Handshake::Role::kInitiator, initiatorPsk, initiatorPrologue,
                    KeyPair::generate()),
          responder(Handshake::Role::kResponder, responderPsk, responderPrologue,
                    KeyPair::generate()) {}
    Handshake initiator;
    Handshake responder;
};

TEST(Noise, HandshakeMessagesWithEmptyPayloadsHaveTheirFixedSize) {
    Key psk{};
    psk[0] = 1;
    Pair p(psk, psk, "p", "p");
    std::string m1, m2, payload;
    ASSERT_TRUE(p.initiator.writeMessage("", m1));
    // The 32 bytes of the ephemeral key plus a 16-byte tag over an empty text. The answer has the
    // same size, as the ee step mixes in a secret but sends nothing.
    EXPECT_EQ(m1.size(), kEmptyMessageBytes);
    ASSERT_TRUE(p.responder.readMessage(m1, payload));
    ASSERT_TRUE(p.responder.writeMessage("", m2));
    EXPECT_EQ(m2.size(), kEmptyMessageBytes);
    ASSERT_TRUE(p.initiator.readMessage(m2, payload));
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(p.initiator.handshakeHash(), p.responder.handshakeHash());
}

TEST(Noise, TheResponderRefusesAnotherKeyAnotherPrologueOrAnAlteredMessage) {
    Key psk{}, other{};
    psk[0] = 1;
    other[0] = 2;
    struct Case {
        const char* what;
        Key responderPsk;
        std::string responderPrologue;
        // An index into the 48-byte first message: bytes 0 to 31 are the ephemeral key and 32 to
        // 47 the tag, so 3 hits the key and 40 the tag.
        int flipByte;  // -1: none
    } cases[] = {
        {"another key", other, "p", -1},
        {"another prologue (the hello's versions)", psk, "q", -1},
        {"an altered ephemeral key", psk, "p", 3},
        {"an altered tag", psk, "p", 40},
    };
    for (const Case& c : cases) {
        // A new pair per case, because a refusal sets failed_ and the responder could not be used
        // again.
        Pair p(psk, c.responderPsk, "p", c.responderPrologue);
        std::string m1, payload;
        ASSERT_TRUE(p.initiator.writeMessage("", m1));
        if (c.flipByte >= 0) m1[c.flipByte] ^= 0x01;
        // All four cases end in a tag mismatch: another psk changes the cipher key, another
        // prologue changes h, an altered ephemeral key changes both, and an altered tag is itself
        // wrong.
        EXPECT_FALSE(p.responder.readMessage(m1, payload)) << c.what;
        std::string m2;
        EXPECT_FALSE(p.responder.writeMessage("", m2)) << c.what << ": no answer after a refusal";
        EXPECT_FALSE(p.responder.complete());
    }
}

TEST(Noise, TheInitiatorRefusesAnAlteredOrShortAnswer) {
    Key psk{};
    psk[0] = 1;
    // 0 stands for flipping a bit instead of cutting. Cutting 1 or 47 bytes leaves 47 or 1, both
    // under the 48-byte minimum, so those are refused by length before any key is mixed.
    for (int cut : {0, 1, 47}) {
        Pair p(psk, psk, "p", "p");
        std::string m1, m2, payload;
        ASSERT_TRUE(p.initiator.writeMessage("", m1));
        ASSERT_TRUE(p.responder.readMessage(m1, payload));
        ASSERT_TRUE(p.responder.writeMessage("", m2));
        if (cut == 0)
            m2[10] ^= 0x40;
        else
            m2.resize(m2.size() - static_cast<std::size_t>(cut));
        EXPECT_FALSE(p.initiator.readMessage(m2, payload)) << cut;
        EXPECT_FALSE(p.initiator.complete());
    }
}

TEST(Noise, MessagesOutOfTurnAreRefused) {
    Key psk{};
    Pair p(psk, psk, "", "");
    std::string message, payload;
    EXPECT_FALSE(p.responder.writeMessage("", message));
    // The text has the full message size, so the refusal comes from the turn and not from the
    // length.
    EXPECT_FALSE(p.initiator.readMessage(std::string(kEmptyMessageBytes, 'x'), payload));
    // Succeeds after the refused read, which shows that a call out of turn does not end the
    // handshake.
    ASSERT_TRUE(p.initiator.writeMessage("", message));
    EXPECT_FALSE(p.initiator.writeMessage("", message));
    // One of two messages is done, so there are no final keys to split yet.
    EXPECT_THROW(p.initiator.transportKeys(), std::logic_error);
}

// The transport: each frame opens only once, in order, whole and unaltered. A frame that fails
// leaves the receiver as it was, so the right frame still opens after it.
TEST(Noise, TransportRefusesReplayedReorderedDroppedTruncatedAndAlteredFrames) {
    Key k{};
    k[5] = 9;
    CipherState sender(k);
    // Sealed in this order by one sender, so the two frames use consecutive counters; "third" in
    // the table below takes the next one.
    const std::string first = seal(sender, "first"), second = seal(sender, "second");
    std::string altered = second;
    altered[2] ^= 0x20;
    struct Case {
        const char* what;
        std::vector<std::string> frames;  // all but the last open
    } cases[] = {
        {"replayed", {first, first}},
        {"reordered", {second}},
        {"dropped", {first, seal(sender, "third")}},
        {"truncated", {first, second.substr(0, second.size() - 1)}},
        {"shorter than a tag", {first, second.substr(0, kTagBytes - 1)}},
        {"altered", {first, altered}},
    };
    // The last frame of each row must be refused. "truncated" keeps 21 of 22 bytes, so decrypt
    // splits one byte early into 5 of text and a wrong tag; the 15-byte frame stops at the length
    // check.
    for (const Case& c : cases) {
        CipherState receiver(k);
        std::string plain;
        // A row with a single frame skips this loop, so "reordered" meets a receiver that has
        // opened nothing yet.
        for (std::size_t n = 0; n + 1 < c.frames.size(); ++n)
            ASSERT_TRUE(open(receiver, c.frames[n], plain)) << c.what;
        // The counter must stay put on a refusal; had it moved, the receiver would fall out of
        // step with the sender and refuse the frames that follow.
        const uint64_t before = receiver.nonce();
        EXPECT_FALSE(open(receiver, c.frames.back(), plain)) << c.what;
        EXPECT_EQ(receiver.nonce(), before) << c.what;
    }
    CipherState receiver(k), wrongKey(Key{});
    std::string plain;
    // A receiver with another key refuses even the frame whose counter is the right one.
    EXPECT_FALSE(open(wrongKey, first, plain));
    ASSERT_TRUE(open(receiver, first, plain));
    ASSERT_TRUE(open(receiver, second, plain));
    EXPECT_EQ(plain, "second");
}

}  // namespace
}  // namespace noise
}  // namespace management
}  // namespace zelto
}  // namespace com
