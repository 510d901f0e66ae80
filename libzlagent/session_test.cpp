#include "session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;

Nonce fixedNonce(uint8_t first) {
    Nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(first + i);
    return n;
}

std::string frameOf(const Json& message) {
    return encodeFrame(message);
}

std::string helloFrame(const Nonce& nonce, std::vector<uint32_t> versions = {1}) {
    return frameOf(makeHello(Hello{versions, nonce}));
}

// Everything the session sent, as messages.
std::vector<Json> decodeAll(const std::string& bytes) {
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    std::vector<Json> messages;
    Json m;
    while (decoder.next(m) == FrameDecoder::Status::kMessage) messages.push_back(m);
    EXPECT_FALSE(decoder.failed()) << decoder.error();
    return messages;
}

std::string errorText(const std::string& bytes) {
    auto messages = decodeAll(bytes);
    if (messages.size() != 1 || messageType(messages[0]) != MessageType::kError) return "";
    ErrorMessage e;
    std::string error;
    EXPECT_TRUE(parseError(messages[0], e, error));
    return e.message;
}

TEST(SessionTest, WithoutKeyWelcomesAndQueuesRequestsInOrder) {
    std::string key;
    Session s(key);
    std::string out;
    std::string input = helloFrame(fixedNonce(0)) + frameOf(makeRequest(1, "getName")) +
                        frameOf(makeRequest(2, "getPID"));
    // One byte at a time: the session must not depend on how the stream is cut.
    for (char byte : input) s.feed(&byte, 1, out);

    auto messages = decodeAll(out);
    ASSERT_EQ(messages.size(), 1u);
    Welcome w;
    std::string error;
    ASSERT_TRUE(parseWelcome(messages[0], w, error)) << error;
    EXPECT_EQ(w.version, 1u);
    EXPECT_FALSE(w.authenticated);
    Request r;
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.op, "getName");
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.op, "getPID");
    EXPECT_FALSE(s.nextRequest(r));
    EXPECT_TRUE(s.established());
}

// Runs the challenge step with `key` and returns the challenge.
Challenge challengeFrom(Session& s, const Nonce& clientNonce) {
    std::string out;
    std::string hello = helloFrame(clientNonce);
    s.feed(hello.data(), hello.size(), out);
    auto messages = decodeAll(out);
    Challenge c;
    std::string error;
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() == 1) {
        EXPECT_TRUE(parseChallenge(messages[0], c, error)) << error;
    }
    return c;
}

TEST(SessionTest, RightKeyPassesMutualAuthentication) {
    std::string key = "example-key";
    Session s(key);
    Nonce clientNonce = fixedNonce(0);
    Challenge c = challengeFrom(s, clientNonce);
    // The component proves it holds the key.
    EXPECT_TRUE(constantTimeEqual(c.proof, serverProof(key, clientNonce, c.nonce)));
    EXPECT_FALSE(s.established());

    std::string out;
    std::string auth = frameOf(makeAuth(Auth{clientProof(key, c.nonce, clientNonce)}));
    s.feed(auth.data(), auth.size(), out);
    auto messages = decodeAll(out);
    ASSERT_EQ(messages.size(), 1u);
    Welcome w;
    std::string error;
    ASSERT_TRUE(parseWelcome(messages[0], w, error)) << error;
    EXPECT_TRUE(w.authenticated);
    EXPECT_TRUE(s.established());
}

TEST(SessionTest, EveryConnectionGetsAFreshNonce) {
    std::string key = "k";
    Session a(key), b(key);
    EXPECT_NE(challengeFrom(a, fixedNonce(0)).nonce, challengeFrom(b, fixedNonce(0)).nonce);
}

TEST(SessionTest, RefusedProofsEndTheSession) {
    std::string key = "example-key";
    Nonce clientNonce = fixedNonce(0);

    // A proof recorded on an earlier connection (other server nonce) must not pass again.
    Session earlier(key);
    Challenge old = challengeFrom(earlier, clientNonce);
    Proof recorded = clientProof(key, old.nonce, clientNonce);

    struct Case {
        const char* what;
        std::function<Json(const Challenge&)> answer;
        std::string expected;
    };
    const Case cases[] = {
        {"wrong key",
         [&](const Challenge& c) {
             return makeAuth(Auth{clientProof("other-key", c.nonce, clientNonce)});
         },
         "authentication failed: wrong key"},
        {"replayed answer", [&](const Challenge&) { return makeAuth(Auth{recorded}); },
         "authentication failed: wrong key"},
        {"server's own proof sent back",
         [&](const Challenge& c) { return makeAuth(Auth{c.proof}); },
         "authentication failed: wrong key"},
        {"request instead of the proof (client without key)",
         [&](const Challenge&) { return makeRequest(1, "shutdown"); }, "authentication required"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Session s(key);
        Challenge c = challengeFrom(s, clientNonce);
        std::string out;
        std::string frame = frameOf(test.answer(c));
        s.feed(frame.data(), frame.size(), out);
        EXPECT_EQ(errorText(out).rfind(test.expected, 0), 0u) << errorText(out);
        EXPECT_EQ(s.state(), Session::State::kClosing);
        Request r;
        EXPECT_FALSE(s.nextRequest(r));
        // Nothing after the refusal is looked at.
        std::string more = frameOf(makeRequest(2, "getName")), ignored;
        s.feed(more.data(), more.size(), ignored);
        EXPECT_TRUE(ignored.empty());
        EXPECT_FALSE(s.nextRequest(r));
    }
}

TEST(SessionTest, BrokenStreamsAreAnsweredWithAnErrorAndClosed) {
    std::string tooLong("\x00\x10\x00\x01", 4);  // 1 MiB + 1
    std::string zero("\x00\x00\x00\x00", 4);
    std::string notJson = std::string("\x00\x00\x00\x05", 4) + "hello";
    std::string array = std::string("\x00\x00\x00\x02", 4) + "[]";
    struct Case {
        const char* what;
        std::string input;
        std::string expected;  // start of the error text
    };
    const Case cases[] = {
        {"oversized length prefix", tooLong, "malformed message"},
        {"zero length", zero, "malformed message"},
        {"not JSON", notJson, "malformed message"},
        {"JSON that is no object", array, "malformed message"},
        {"request before hello", frameOf(makeRequest(1, "getName")), "expected hello"},
        {"no common version", helloFrame(fixedNonce(0), {7, 9}), "no common protocol version"},
        {"second hello", helloFrame(fixedNonce(0)) + helloFrame(fixedNonce(1)), "bad request"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string key;
        Session s(key);
        std::string out;
        s.feed(test.input.data(), test.input.size(), out);
        auto messages = decodeAll(out);
        ASSERT_FALSE(messages.empty());
        ErrorMessage e;
        std::string error;
        ASSERT_TRUE(parseError(messages.back(), e, error)) << messages.back().dump();
        EXPECT_EQ(e.message.rfind(test.expected, 0), 0u) << e.message;
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_EQ(s.failure(), e.message);
    }
}

TEST(SessionTest, AHalfFrameIsHeldUntilComplete) {
    std::string key;
    Session s(key);
    std::string out;
    std::string hello = helloFrame(fixedNonce(0));
    s.feed(hello.data(), hello.size() - 3, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(s.midFrame());
    s.feed(hello.data() + hello.size() - 3, 3, out);
    EXPECT_FALSE(s.midFrame());
    EXPECT_TRUE(s.established());
}

TEST(SessionTest, AFloodOfRequestsWithoutReadingIsRefused) {
    std::string key;
    Session s(key);
    std::string out;
    std::string input = helloFrame(fixedNonce(0));
    for (uint32_t i = 0; i <= Session::kMaxQueuedRequests; ++i)
        input += frameOf(makeRequest(i + 1, "ping"));
    s.feed(input.data(), input.size(), out);
    EXPECT_EQ(s.state(), Session::State::kClosing);
    EXPECT_EQ(s.failure(), "too many requests sent without waiting for the answers");
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
