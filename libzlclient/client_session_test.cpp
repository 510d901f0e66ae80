// The client's session from scripted bytes: what it sends when, how answers find their
// requests, and every way the component's side can end it.
#include "client_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlclient.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {
namespace {

const char kAt[] = "component.example:15903";

// The messages in `bytes`, which must be whole frames.
std::vector<Json> messagesIn(const std::string& bytes) {
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    std::vector<Json> out;
    Json message;
    while (decoder.next(message) == FrameDecoder::Status::kMessage) out.push_back(message);
    EXPECT_FALSE(decoder.failed()) << decoder.error();
    EXPECT_FALSE(decoder.midFrame());
    return out;
}

std::vector<Json> output(ClientSession& s) {
    std::string bytes;
    s.takeOutput(bytes);
    return messagesIn(bytes);
}

void feed(ClientSession& s, const std::vector<Json>& messages) {
    std::string bytes;
    for (const Json& m : messages) ASSERT_TRUE(appendFrame(bytes, m));
    s.feed(bytes.data(), bytes.size());
}

std::vector<uint32_t> requestIds(const std::vector<Json>& messages) {
    std::vector<uint32_t> ids;
    for (const Json& m : messages) {
        Request r;
        std::string error;
        if (parseRequest(m, r, error)) ids.push_back(r.id);
    }
    return ids;
}

const Json kPlainWelcome = makeWelcome(Welcome{1, false});

TEST(ClientSession, WithoutAKeyRequestsFollowTheHelloInOneWrite) {
    ClientSession s("", kAt);
    const uint32_t name = s.send(op::kGetName, Json::object());
    const uint32_t pid = s.send(op::kGetPID, Json::object());
    const std::vector<Json> sent = output(s);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(messageType(sent[0]), MessageType::kHello);
    EXPECT_EQ(requestIds(sent), (std::vector<uint32_t>{name, pid}));
    EXPECT_EQ(sent[1]["op"], op::kGetName);

    feed(s, {kPlainWelcome, makeResult(name, "zlsample"), makeResult(pid, 42)});
    EXPECT_TRUE(s.established());
    ASSERT_TRUE(s.answered(name) && s.answered(pid));
    EXPECT_EQ(s.take(pid).result, 42);
    EXPECT_EQ(s.take(name).result, "zlsample");
    EXPECT_EQ(s.outstanding(), 0u);
}

TEST(ClientSession, WithAKeyRequestsRideRightBehindTheProof) {
    const std::string key = "shared key";
    ClientSession s(key, kAt);
    const uint32_t id = s.send(op::kGetName, Json::object());
    std::vector<Json> sent = output(s);
    ASSERT_EQ(sent.size(), 1u);  // nothing but the hello before the component proved the key
    Hello hello;
    std::string error;
    ASSERT_TRUE(parseHello(sent[0], hello, error)) << error;

    Challenge challenge{1, {}, {}};
    challenge.nonce.fill(7);
    challenge.proof = serverProof(key, hello.nonce, challenge.nonce);
    feed(s, {makeChallenge(challenge)});
    sent = output(s);
    ASSERT_EQ(sent.size(), 2u);
    Auth auth;
    ASSERT_TRUE(parseAuth(sent[0], auth, error)) << error;
    EXPECT_EQ(auth.proof, clientProof(key, challenge.nonce, hello.nonce));
    EXPECT_EQ(requestIds(sent), std::vector<uint32_t>{id});

    feed(s, {makeWelcome(Welcome{1, true}), makeResult(id, "trusted")});
    EXPECT_TRUE(s.established());
    ASSERT_TRUE(s.answered(id));
    EXPECT_EQ(s.take(id).result, "trusted");
}

TEST(ClientSession, NeverMoreThanTheBoundUnderWay) {
    ClientSession s("", kAt);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(s.send(op::kPing, Json::object()));
    std::vector<uint32_t> sent = requestIds(output(s));
    ASSERT_EQ(sent.size(), ClientSession::kMaxOutstanding);
    EXPECT_EQ(sent.front(), ids[0]);
    EXPECT_EQ(s.outstanding(), ClientSession::kMaxOutstanding);

    // Each answer makes room for one more, in order.
    feed(s, {kPlainWelcome, makeResult(ids[0], true), makeResult(ids[1], true)});
    EXPECT_EQ(requestIds(output(s)), (std::vector<uint32_t>{ids[16], ids[17]}));
    EXPECT_EQ(s.outstanding(), ClientSession::kMaxOutstanding);
}

TEST(ClientSession, AnswerOfAnAbandonedRequestIsDropped) {
    ClientSession s("", kAt);
    const uint32_t first = s.send(op::kGetName, Json::object());
    const uint32_t second = s.send(op::kGetType, Json::object());
    output(s);
    s.abandon(first);
    feed(s, {kPlainWelcome, makeResult(first, "late"), makeResult(second, "current")});
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_FALSE(s.answered(first));
    ASSERT_TRUE(s.answered(second));
    EXPECT_EQ(s.take(second).result, "current");
    EXPECT_EQ(s.outstanding(), 0u);
}

struct Fault {
    const char* name;
    std::string key;
    std::vector<Json> from;  // what the component sends, after the client's first output
    std::string failure;     // "@" stands for the endpoint
};

class SessionFault : public testing::TestWithParam<Fault> {};

// One request more than the bound is asked for (ids 1 to 17): 16 are sent, the 17th waits.
TEST_P(SessionFault, EndsTheSessionWithAnOperatorMessage) {
    const Fault& f = GetParam();
    ClientSession s(f.key, kAt);
    for (size_t i = 0; i < ClientSession::kMaxOutstanding + 1; ++i) {
        s.send(op::kPing, Json::object());
    }
    output(s);
    feed(s, f.from);
    ASSERT_TRUE(s.failed());
    std::string expected = f.failure;
    const auto hole = expected.find('@');
    if (hole != std::string::npos) expected.replace(hole, 1, kAt);
    EXPECT_EQ(s.failure(), expected);
    // Nothing more is sent once the session failed.
    EXPECT_FALSE(s.hasOutput());
}

const std::string kNotSent =
    "bad answer from the component at @: it answers a request that was not sent";

INSTANTIATE_TEST_SUITE_P(
    Client, SessionFault,
    testing::Values(
        Fault{"answer_to_id_zero", "", {kPlainWelcome, makeResult(0, true)}, kNotSent},
        // 17 requests were asked for; the 17th waits for room and has not been sent.
        Fault{"answer_to_a_request_still_waiting",
              "",
              {kPlainWelcome, makeResult(17, true)},
              kNotSent},
        Fault{"answer_to_an_id_never_given", "", {kPlainWelcome, makeResult(1000, true)}, kNotSent},
        Fault{"second_answer",
              "",
              {kPlainWelcome, makeResult(1, true), makeResult(1, true)},
              "bad answer from the component at @: it answers a request a second time"},
        Fault{"error_after_welcome",
              "",
              {kPlainWelcome, makeError("shutting down")},
              "the component at @ closed the connection: shutting down"},
        Fault{"answer_before_welcome",
              "",
              {makeResult(1, true)},
              "bad handshake from the component at @: expected a welcome, challenge or error "
              "message"},
        Fault{"refused_hello",
              "",
              {makeError("no common protocol version: the component speaks version 2")},
              "the component at @ refused the connection: no common protocol version: the "
              "component speaks version 2"},
        Fault{"challenge_without_a_key",
              "",
              {makeChallenge(Challenge{1, {}, {}})},
              "the component at @ requires a management key: set ZL_MANAGEMENT_KEY_FILE to the "
              "file holding it"},
        Fault{"plain_welcome_with_a_key",
              "k",
              {kPlainWelcome},
              "the component at @ does not check the management key; refusing it because "
              "ZL_MANAGEMENT_KEY_FILE is set"},
        Fault{"version_not_offered",
              "",
              {makeWelcome(Welcome{7, false})},
              "bad handshake from the component at @: it chose a version that was not offered"}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

TEST(ClientSession, AnswersBeforeAFaultStayAvailable) {
    ClientSession s("", kAt);
    const uint32_t id = s.send(op::kShutdown, Json{{"reason", "upgrade"}});
    output(s);
    feed(s, {kPlainWelcome, makeResult(id, nullptr)});
    s.closed();
    EXPECT_EQ(s.failure(), std::string("the component at ") + kAt + " closed the connection");
    ASSERT_TRUE(s.answered(id));
    EXPECT_TRUE(s.take(id).ok);
}

TEST(ClientSession, BrokenFrameIsReported) {
    ClientSession s("", kAt);
    output(s);
    const std::string oversized("\x00\x20\x00\x00", 4);
    s.feed(oversized.data(), oversized.size());
    EXPECT_EQ(s.failure(), std::string("bad message from the component at ") + kAt +
                               ": frame of 2097152 bytes exceeds the limit of 1048576 bytes");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
