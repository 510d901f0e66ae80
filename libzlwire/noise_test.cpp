/*
 * Checks the handshake and the transport ciphers against a published vector and against altered,
 * short, misdirected or mistimed input. Small helpers convert hex and wrap CipherState's in-place
 * calls in strings, and Pair builds two matching or deliberately mismatched handshake sides. The
 * handshake tests pass messages from one side to the other by hand, so they can change bytes in
 * between and then look at the return value, the recorded fault and completion. The transport test
 * compares the receiver's nonce before and after a refusal.
 */
#include "zlwire/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {
namespace noise {
namespace {

// Two hex digits make one byte. Bad input marks the test as failed, but the helper still returns,
// so later checks may fail as well.
std::string bytes(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    EXPECT_TRUE(fromHex(hex, &out[0], out.size())) << hex;
    return out;
}

std::string hex(const std::string& data) {
    return toHex(data.data(), data.size());
}

Key key(const std::string& hexText) {
    Key k{};
    EXPECT_TRUE(fromHex(hexText, k));
    return k;
}

// Seals `plain` with `cipher` as the transport does: ciphertext followed by the tag.
std::string seal(CipherState& cipher, const std::string& plain) {
    std::string out = plain + std::string(kTagBytes, '\0');
    // The size passed is that of the text alone; encrypt puts the tag into the zero bytes added
    // behind it.
    EXPECT_TRUE(cipher.encrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&out[0]), plain.size()));
    return out;
}

// Takes sealed by value because decrypt overwrites its buffer; the caller's frame stays intact and
// can be replayed. On failure plain keeps its old content.
bool open(CipherState& cipher, std::string sealed, std::string& plain) {
    if (!cipher.decrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&sealed[0]), sealed.size()))
        return false;
    // With a keyed cipher this cannot wrap, as decrypt has already refused anything shorter than a
    // tag.
    plain = sealed.substr(0, sealed.size() - kTagBytes);
    return true;
}

// The published test vector of Noise_IK_25519_ChaChaPoly_SHA256 (the cacophony vectors): two
// handshake messages with payloads, then four transport messages alternating directions.
struct VectorMessage {
    const char* payload;
    // For the two handshake entries this is the entire message, with the ephemeral key in front;
    // for transport entries it is the sealed text and its tag.
    const char* ciphertext;
};
const char kPrologue[] = "4a6f686e2047616c74";
const char kInitiatorStatic[] = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
const char kInitiatorEphemeral[] =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
const char kResponderStatic[] = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
const char kResponderEphemeral[] =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
// The order carries meaning: entry 0 is the initiator's message, entry 1 the responder's answer,
// and from entry 2 on even entries come from the initiator and odd ones from the responder.
const VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944718da798efbcd91528520204f904"
     "b9bd6c7413dccdc214d951e15253e39987f18146e8cd0873654207148333479d4d16c289f0294b29960a72f48e0b"
     "7bba2e89083169825e59642148d492020664ccf7"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088435361e70b2ed446e6c9ec387d1d6b"
     "3b840f194e373979d241b203c4acafccf5"},
    {"462e20412e20486179656b", "050e9f3c8fac16b68dbce8f8c4bfbf6617c897f9ada4aa29aa19c8"},
    {"4361726c204d656e676572", "344233a6cabb7141d80f3da2fedc311d9646bbb0f505afe403a667"},
    {"4a65616e2d426170746973746520536179",
     "62cdeeb172ad7ade7aa7d9e069da5790f12331bfa00177787a1d0810c67dc3b2b4"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "029bead1b40992327044d409d9a1f3ad8f36c3c452775d557e18bbeb2e8dfcead32d514024"},
};

KeyPair pairOf(const char* privateHex) {
    return KeyPair::fromPrivateKey(key(privateHex));
}

TEST(Noise, MatchesThePublishedTestVector) {
    const std::string prologue = bytes(kPrologue);
    const KeyPair responderStatic = pairOf(kResponderStatic);
    // Both ephemeral pairs are fixed, because with generated ones the messages would differ on
    // each run and could not be compared with the vector.
    Handshake initiator(Handshake::Role::kInitiator, prologue, pairOf(kInitiatorStatic),
                        responderStatic.publicKey, pairOf(kInitiatorEphemeral));
    Handshake responder(Handshake::Role::kResponder, prologue, responderStatic, Key{},
                        pairOf(kResponderEphemeral));

    std::string message, payload;
    ASSERT_TRUE(initiator.writeMessage(bytes(kMessages[0].payload), message));
    EXPECT_EQ(hex(message), kMessages[0].ciphertext);
    ASSERT_TRUE(responder.readMessage(message, payload));
    EXPECT_EQ(hex(payload), kMessages[0].payload);
    // The responder was built with an empty remote key, so this value can only have come out of
    // message 1.
    EXPECT_EQ(responder.remoteStatic(), pairOf(kInitiatorStatic).publicKey);

    // writeMessage appends, so without this the answer would follow message 1 in the same string.
    message.clear();
    ASSERT_TRUE(responder.writeMessage(bytes(kMessages[1].payload), message));
    EXPECT_EQ(hex(message), kMessages[1].ciphertext);
    ASSERT_TRUE(initiator.readMessage(message, payload));
    EXPECT_EQ(hex(payload), kMessages[1].payload);

    ASSERT_TRUE(initiator.complete() && responder.complete());
    EXPECT_EQ(initiator.handshakeHash(), responder.handshakeHash());

    // Each side derives its own keys; the ciphers only fit together if one side's send key is the
    // other's receive key.
    TransportKeys i = initiator.transportKeys(), r = responder.transportKeys();
    for (std::size_t m = 2; m < sizeof kMessages / sizeof kMessages[0]; ++m) {
        // Entries 2 and 4 go from initiator to responder, 3 and 5 the other way.
        const bool fromInitiator = m % 2 == 0;
        // References, not copies: the counters must carry over, so that entry 4 is sealed with the
        // nonce after the one used for entry 2.
        CipherState& sender = fromInitiator ? i.send : r.send;
        CipherState& receiver = fromInitiator ? r.receive : i.receive;
        const std::string sealed = seal(sender, bytes(kMessages[m].payload));
        EXPECT_EQ(hex(sealed), kMessages[m].ciphertext) << "message " << m;
        std::string plain;
        ASSERT_TRUE(open(receiver, sealed, plain)) << "message " << m;
        EXPECT_EQ(hex(plain), kMessages[m].payload);
    }
}

// One initiator and one responder with fresh keys; the initiator may expect another responder
// key and the two may mix other prologues.
struct Pair {
    explicit Pair(const std::string& initiatorPrologue = "p",
                  const std::string& responderPrologue = "p", bool initiatorKnowsTheKey = true)
        : responderStatic(KeyPair::generate()),
          initiatorStatic(KeyPair::generate()),
          initiator(
              Handshake::Role::kInitiator, initiatorPrologue, initiatorStatic,
              initiatorKnowsTheKey ? responderStatic.publicKey : KeyPair::generate().publicKey,
              KeyPair::generate()),
          responder(Handshake::Role::kResponder, responderPrologue, responderStatic, Key{},
                    KeyPair::generate()) {}
    // Members are initialised in the order declared here, and the handshakes read both key pairs,
    // so the pairs must stay first.
    KeyPair responderStatic;
    KeyPair initiatorStatic;
    Handshake initiator;
    Handshake responder;
};

TEST(Noise, HandshakeMessagesHaveTheirFixedOverhead) {
    Pair p;
    std::string m1, m2, payload;
    ASSERT_TRUE(p.initiator.writeMessage("abc", m1));
    // The overhead is 32 for the ephemeral key, 48 for the sealed static key and 16 for the
    // payload tag, 96 in total, so "abc" makes 99 bytes.
    EXPECT_EQ(m1.size(), kMessage1Overhead + 3);
    ASSERT_TRUE(p.responder.readMessage(m1, payload));
    EXPECT_EQ(payload, "abc");
    EXPECT_EQ(p.responder.remoteStatic(), p.initiatorStatic.publicKey);
    ASSERT_TRUE(p.responder.writeMessage("", m2));
    // Even an empty payload carries a tag: 32 for the ephemeral key and 16 for the tag give 48
    // bytes.
    EXPECT_EQ(m2.size(), kMessage2Overhead);
    ASSERT_TRUE(p.initiator.readMessage(m2, payload));
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(p.initiator.handshakeHash(), p.responder.handshakeHash());
}

// What the responder can tell apart: a message made for another key (or whose ephemeral key or
// encrypted static key was altered) fails on the static key; the rest on the message.
TEST(Noise, TheResponderRefusesAnotherKeyAnotherPrologueOrAnAlteredMessage) {
    // With the one-byte payload "x", message 1 has 97 bytes: 0 to 31 the ephemeral key, 32 to 79
    // the sealed static key and its tag, 80 the payload, 81 to 96 its tag. The flipByte values 3,
    // 40, 80 and 90 each land in a different one of these parts.
    struct Case {
        const char* what;
        bool initiatorKnowsTheKey;
        std::string responderPrologue;
        int flipByte;  // -1: none
        Handshake::Fault fault;
    } cases[] = {
        {"made for another responder key", false, "p", -1, Handshake::Fault::kStaticKey},
        {"another prologue (the hello's versions)", true, "q", -1, Handshake::Fault::kStaticKey},
        {"an altered ephemeral key", true, "p", 3, Handshake::Fault::kStaticKey},
        {"an altered static key", true, "p", 40, Handshake::Fault::kStaticKey},
        {"an altered payload", true, "p", 80, Handshake::Fault::kMessage},
        {"an altered payload tag", true, "p", 90, Handshake::Fault::kMessage},
    };
    for (const Case& c : cases) {
        Pair p("p", c.responderPrologue, c.initiatorKnowsTheKey);
        std::string m1, payload;
        // Writing succeeds in each case, even towards the wrong key, because the initiator gets no
        // sign of a mismatch until the responder reads the message.
        ASSERT_TRUE(p.initiator.writeMessage("x", m1));
        if (c.flipByte >= 0) m1[static_cast<std::size_t>(c.flipByte)] ^= 0x01;
        EXPECT_FALSE(p.responder.readMessage(m1, payload)) << c.what;
        EXPECT_EQ(p.responder.fault(), c.fault) << c.what;
        std::string m2;
        // The recorded fault blocks writing, although step_ has not moved either.
        EXPECT_FALSE(p.responder.writeMessage("", m2)) << c.what << ": no answer after a refusal";
        EXPECT_FALSE(p.responder.complete());
    }
}

// A key of small order gives a DH result known to anyone: refused, whichever key it is.
TEST(Noise, KeysOfSmallOrderAreRefused) {
    // One byte less than the minimum, so the length check refuses it before a key is read.
    const std::string m1Short(kMessage1Overhead - 1, '\x01');
    Pair p;
    std::string m1, payload;
    ASSERT_TRUE(p.initiator.writeMessage("", m1));
    std::string zeroEphemeral = m1;
    std::fill(zeroEphemeral.begin(), zeroEphemeral.begin() + kKeyBytes, '\0');
    EXPECT_FALSE(p.responder.readMessage(zeroEphemeral, payload));
    // The fault is kMessage and not kStaticKey, because the agreement on the zeroed ephemeral key
    // is refused before the static key is opened.
    EXPECT_EQ(p.responder.fault(), Handshake::Fault::kMessage);

    Pair shortOne;
    EXPECT_FALSE(shortOne.responder.readMessage(m1Short, payload));
    EXPECT_EQ(shortOne.responder.fault(), Handshake::Fault::kMessage);

    Handshake toZero(Handshake::Role::kInitiator, "p", KeyPair::generate(), Key{},
                     KeyPair::generate());
    std::string message;
    EXPECT_FALSE(toZero.writeMessage("", message)) << "an all-zero responder key";
    // The ephemeral key had already been appended when the agreement failed, so this shows that
    // writeMessage takes its partial output back.
    EXPECT_TRUE(message.empty());
}

TEST(Noise, TheInitiatorRefusesAnAlteredOrShortAnswer) {
    // 0 stands for flipping a bit instead of cutting. The answer has 48 bytes, so cutting 1 or 47
    // leaves 47 or 1, both under the minimum length.
    for (int cut : {0, 1, 47}) {
        Pair p;
        std::string m1, m2, payload;
        ASSERT_TRUE(p.initiator.writeMessage("", m1));
        ASSERT_TRUE(p.responder.readMessage(m1, payload));
        ASSERT_TRUE(p.responder.writeMessage("", m2));
        // Byte 10 lies in the responder's ephemeral key, so the change reaches both the transcript
        // hash and the agreements, and the payload tag no longer matches.
        if (cut == 0)
            m2[10] ^= 0x40;
        else
            m2.resize(m2.size() - static_cast<std::size_t>(cut));
        EXPECT_FALSE(p.initiator.readMessage(m2, payload)) << cut;
        EXPECT_FALSE(p.initiator.complete());
    }
}

TEST(Noise, MessagesOutOfTurnAreRefused) {
    Pair p;
    std::string message, payload;
    EXPECT_FALSE(p.responder.writeMessage("", message));
    // The length is right for message 2, and the turn check comes before any parsing: the
    // initiator has yet to write.
    EXPECT_FALSE(p.initiator.readMessage(std::string(kMessage2Overhead, 'x'), payload));
    Pair q;
    ASSERT_TRUE(q.initiator.writeMessage("", message));
    // The first write moved the initiator to step 1, where it can only read.
    EXPECT_FALSE(q.initiator.writeMessage("", message));
    // One message is not enough: the keys exist only after the answer has been read.
    EXPECT_THROW(q.initiator.transportKeys(), std::logic_error);
}

// The transport: each frame opens only once, in order, whole and unaltered. A frame that fails
// leaves the receiver as it was, so the right frame still opens after it.
TEST(Noise, TransportRefusesReplayedReorderedDroppedTruncatedAndAlteredFrames) {
    Key k{};
    k[5] = 9;
    CipherState sender(k);
    // The two are sealed from left to right, so first takes the sender's starting nonce and second
    // the one after it.
    const std::string first = seal(sender, "first"), second = seal(sender, "second");
    std::string altered = second;
    altered[2] ^= 0x20;
    // Each case gets a new receiver, which must open the leading frames and refuse the last.
    // "third" is sealed two nonces after first, so a receiver that has opened only first expects
    // another nonce. The truncated frame shrinks from 22 to 21 bytes, which decrypt reads as 5 of
    // text and a shifted tag.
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
    for (const Case& c : cases) {
        CipherState receiver(k);
        std::string plain;
        // Stops before the last frame; for "reordered", with its single frame, the loop does not
        // run at all.
        for (std::size_t n = 0; n + 1 < c.frames.size(); ++n)
            ASSERT_TRUE(open(receiver, c.frames[n], plain)) << c.what;
        const uint64_t before = receiver.nonce();
        EXPECT_FALSE(open(receiver, c.frames.back(), plain)) << c.what;
        // An unchanged counter is what lets the stream go on after a refusal.
        EXPECT_EQ(receiver.nonce(), before) << c.what;
    }
    CipherState receiver(k), wrongKey(Key{});
    std::string plain;
    EXPECT_FALSE(open(wrongKey, first, plain));
    // The refused attempt worked on a copy of first and on a cipher of its own, so the frame still
    // opens here, and second after it.
    ASSERT_TRUE(open(receiver, first, plain));
    ASSERT_TRUE(open(receiver, second, plain));
    EXPECT_EQ(plain, "second");
}

}  // namespace
}  // namespace noise
}  // namespace management
}  // namespace zelto
}  // namespace com
