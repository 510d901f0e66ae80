#include "agent.h"
#include "dispatcher.h"
#include "handshake_budget.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audit.h"
#include "process.h"
#include "raw_client_test_util.h"
#include "test_certificate.h"
#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/revocation.h"
#include "zlwire/crypto.h"
#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;
using testing::countOpenDescriptors;
using testing::countThreads;
using testing::RawClient;
using Got = RawClient::Got;
using Clock = std::chrono::steady_clock;

using zltest::eventually;
using zltest::underEmulator;

// Loops are shorter under qemu-arm, where everything runs several times slower.
int scaled(int native, int emulated) {
    return underEmulator() ? emulated : native;
}

// A component with fixed answers. doRequest "sleep" <ms> stands for a slow operation.
class FakeHandler : public ComponentHandler {
  public:
    AnswerMode beforeOperation(const std::string& op) override {
        if (op == failOp) throw std::runtime_error("injected failure of " + op);
        if (op == emptyTextOp) throw std::runtime_error("");
        if (op == noTextOp) throw 42;
        return op == cutOp ? AnswerMode::kCutHalfway : AnswerMode::kNormal;
    }
    bool answersAtOnce(const std::string& op) override { return atOnce.count(op) != 0; }
    bool isReadOnlyRequest(const std::string& type) override { return type == "echo"; }
    bool deepPing() override { return false; }
    uint32_t getPID() override { return 4242; }
    double getVMemory() override { return 12.5; }
    double getPMemory() override { return 3.25; }
    void shutdown(const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        shutdownReason = reason;
    }
    uint64_t getUptime() override { return 18446744073709551615ull; }
    std::string getName() override { return "fake"; }
    std::string getType() override { return "test"; }
    uint64_t getPhysicalId() override { return 9007199254740993ull; }  // 2^53 + 1
    uint64_t getLogicalId() override { return 7; }
    LogLevel getLogLevel() override { return level; }
    void setLogLevel(LogLevel l) override { level = l; }
    std::string getComponentVersion() override { return "cv"; }
    std::string getProductVersion() override { return "pv"; }
    std::string getBuildNumber() override { return "bn"; }
    std::string getBuildPlatform() override { return "bp"; }
    std::string getHostname() override { return "host"; }
    std::string getUsername() override { return "user"; }
    std::string getCurrentDirectory() override { return "/dir"; }
    std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                          const std::string& body) override {
        if (type == "sleep") {
            ++sleeping;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(0))));
            return "slept";
        }
        if (type == "big") return std::string(kMaxFrameBytes, 'x');
        return type + "|" + (args.empty() ? "" : args[0]) + "|" + body;
    }
    InfoEntries getInfo(const std::string& category) override {
        if (category != "c") throw std::runtime_error("unknown info category: " + category);
        return {{"k", "v"}, {"a", "b"}};
    }
    ConnectionList getConnections() override {
        ConnectionList list;
        ConnectionEntry s;
        s.name = "s1";
        s.firstId = 1;
        s.secondId = 2;
        list.senders.push_back(s);
        return list;
    }
    bool disconnectSender(ComponentIDTuple id, const std::string&) override {
        return id.firstId == 1 && id.secondId == 2;
    }
    bool disconnectReceiver(ComponentIDTuple, const std::string&) override { return false; }

    std::atomic<int> sleeping{0};
    std::atomic<LogLevel> level{generic_component::LOG_LEVEL_INFO};
    std::string failOp, cutOp;
    std::string emptyTextOp, noTextOp;  // fail with an empty text, and with none at all
    std::set<std::string> atOnce;       // set before the agent starts
    std::mutex mutex;
    std::string shutdownReason;
};

class AgentTest : public ::testing::Test {
  protected:
    AgentOptions quickOptions() {
        AgentOptions o;
        o.port = 0;
        return o;
    }
    void start(AgentOptions o = {}) {
        if (o.port == 15903) o.port = 0;
        agent = std::make_unique<Agent>(o, handler);
    }
    // A client past the handshake.
    std::unique_ptr<RawClient> client() {
        auto c = std::make_unique<RawClient>(agent->port());
        EXPECT_TRUE(c->connected());
        EXPECT_EQ(c->handshake(), kAuthNone);
        return c;
    }
    void newcomersTakeTheSlotOfTheConnectionIdleLongest(
        AgentOptions o, const std::function<std::unique_ptr<RawClient>()>& connect);
    // The agent still answers a new client correctly.
    void expectStillServing() {
        auto c = client();
        Json r = c->call("getName");
        EXPECT_EQ(r.value("result", Json()), "fake") << r.dump();
    }

    // Declared before the agent on purpose: members are destroyed in reverse order, so the agent
    // joins its threads while the handler they call still exists.
    FakeHandler handler;
    std::unique_ptr<Agent> agent;
};

// Turns a failed or malformed response into a text holding its dump. A comparison with the
// expected value then fails with the whole response in view. A missing "ok" counts as failure.
Json resultOf(const Json& response) {
    if (!response.is_object() || !response.value("ok", false))
        return Json("<failed: " + response.dump() + ">");
    return response["result"];
}

// The mirror image of resultOf: here a missing "ok" counts as success, so a response without it
// satisfies neither helper.
std::string errorOf(const Json& response) {
    if (!response.is_object() || response.value("ok", true))
        return "<no error: " + response.dump() + ">";
    return response["error"];
}

TEST_F(AgentTest, AnswersEveryOperationWithTheHandlersValues) {
    start();
    auto c = client();
    struct Case {
        const char* op;
        Json args;
        Json expected;
    };
    // The rows run in order on one connection, and some depend on earlier ones: the level reads
    // INFO, is set with a lower-case "warn", then reads WARN. 64-bit values are expected as texts
    // and the smaller numbers as JSON numbers. getPort must give the port really bound, not the 0
    // that was asked for.
    const Case cases[] = {
        {"ping", Json::object(), true},
        {"deepPing", Json::object(), false},
        {"getPID", Json::object(), 4242},
        {"getVMemory", Json::object(), 12.5},
        {"getPMemory", Json::object(), 3.25},
        {"getUptime", Json::object(), "18446744073709551615"},
        {"getName", Json::object(), "fake"},
        {"getType", Json::object(), "test"},
        {"getPhysicalId", Json::object(), "9007199254740993"},
        {"getLogicalId", Json::object(), "7"},
        {"getLogLevel", Json::object(), "INFO"},
        {"setLogLevel", {{"level", "warn"}}, nullptr},
        {"getLogLevel", Json::object(), "WARN"},
        {"getComponentVersion", Json::object(), "cv"},
        {"getProductVersion", Json::object(), "pv"},
        {"getBuildNumber", Json::object(), "bn"},
        {"getBuildPlatform", Json::object(), "bp"},
        {"getHostname", Json::object(), "host"},
        {"getUsername", Json::object(), "user"},
        {"getCurrentDirectory", Json::object(), "/dir"},
        {"getPort", Json::object(), agent->port()},
        {"doRequest", requestArgs("t", {"a1"}, "b"), "t|a1|b"},
        {"getInfo", {{"category", "c"}}, infoToJson(InfoRecord{"c", {{"k", "v"}, {"a", "b"}}})},
        {"getConnections", Json::object(), connectionsToJson(handler.getConnections())},
        {"disconnectSender", disconnectArgs(1, 2, "r"), true},
        {"disconnectSender", disconnectArgs(1, 3, "r"), false},
        {"disconnectReceiver", disconnectArgs(1, 2, "r"), false},
        {"shutdown", {{"reason", "maintenance"}}, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.op);
        EXPECT_EQ(resultOf(c->call(test.op, test.args)), test.expected);
    }
    // The reason was written on one of the agent's threads, so it is read under the same lock.
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.shutdownReason, "maintenance");
}

TEST_F(AgentTest, FailuresTravelAsErrorTextsAndTheConnectionStaysUsable) {
    handler.failOp = "getType";
    handler.emptyTextOp = "getUsername";
    handler.noTextOp = "getHostname";
    start();
    auto c = client();
    struct Case {
        const char* op;
        Json args;
        std::string expected;
    };
    const Case cases[] = {
        {"noSuchOp", Json::object(), "unknown operation: noSuchOp"},
        {"getType", Json::object(), "injected failure of getType"},
        // A failure must say something, also where the component gave no text.
        {"getUsername", Json::object(), "the component failed to carry out getUsername"},
        {"getHostname", Json::object(), "the component failed to carry out getHostname"},
        {"getInfo", {{"category", "zz"}}, "unknown info category: zz"},
        {"getInfo", Json::object(), "bad arguments for getInfo: \"category\" must be a text"},
        {"setLogLevel",
         {{"level", "LOUD"}},
         "bad arguments for setLogLevel: unknown log level \"LOUD\""},
        {"doRequest", {{"requestType", 3}}, "bad arguments for doRequest: "},
        // The body is required even where the component has no use for it.
        {"doRequest",
         {{"requestType", "t"}, {"args", Json::array()}},
         "bad arguments for doRequest: arguments need \"requestType\" (text), \"args\" (array of "
         "texts) and \"body\""},
        {"disconnectSender", {{"firstId", 1}}, "bad arguments for disconnectSender: "},
        {"doRequest", requestArgs("big", {}, ""), "the answer is larger than a message may be"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.op);
        std::string error = errorOf(c->call(test.op, test.args));
        EXPECT_EQ(error.rfind(test.expected, 0), 0u) << error;
    }
    EXPECT_EQ(resultOf(c->call("getName")), "fake");
}

// Text answers are written without a JSON value in between: the bytes must be those of the
// response built as a tree, whatever the handler's text holds, and a failure stays a failure.
TEST(Dispatcher, TextAnswersAreTheBytesOfTheirResponses) {
    // Three of the operations return whatever text the loop below puts in place; the others keep
    // the fake's fixed values.
    class TextHandler : public FakeHandler {
      public:
        std::string getName() override { return text; }
        std::string getHostname() override { return text; }
        std::string getCurrentDirectory() override { return text; }
        std::string text;
    };
    TextHandler handler;
    handler.failOp = "getType";
    // Texts that writing JSON by hand could get wrong: an empty one, quotes, backslashes, control
    // characters, multi-byte UTF-8 and a byte that is not valid UTF-8. Two neighbouring lengths
    // follow, then one that cannot fit in a frame.
    const std::string texts[] = {"fake",
                                 "",
                                 "say \"hi\"",
                                 "back\\slash",
                                 "tab\tnew\nline",
                                 "gr\xC3\xBC\xC3\x9F",
                                 "bad \xff",
                                 std::string(160, 'a'),
                                 std::string(161, 'b'),
                                 std::string(kMaxFrameBytes, 'c')};
    // getType throws through failOp and getNoSuchThing does not exist, so the failure answers are
    // compared as well as the successful ones.
    const char* ops[] = {"getName",   "getHostname", "getCurrentDirectory", "getType",
                         "getUptime", "getLogLevel", "getPhysicalId",       "getNoSuchThing"};
    for (const std::string& text : texts) {
        handler.text = text;
        for (const char* op : ops) {
            SCOPED_TRACE(std::string(op) + " with " + std::to_string(text.size()) + " bytes");
            Request request;
            // The largest 32-bit id, which also has the most digits an id can have.
            request.id = 4294967295u;
            request.op = op;
            AnswerMode treeMode = AnswerMode::kNormal, directMode = AnswerMode::kNormal;
            const Json response = runOperation(handler, request, 15903, treeMode);
            // Stands for output already waiting in the buffer. The answer must be appended behind
            // it, and an answer that turns out too large must leave it untouched.
            std::string direct = "before";
            directMode = answerOperation(handler, request, 15903, direct);
            std::string expected = "before";
            // The tree version reports an oversized response by returning false. What the client
            // should then get is a small failure frame with the same id, so the expected bytes are
            // built anew from the prefix.
            if (!appendFrame(expected, response)) {
                expected =
                    "before" + encodeFrame(makeFailure(
                                   request.id, "the answer is larger than a message may be"));
            }
            EXPECT_EQ(direct, expected);
            // The mode must agree too, because it decides whether the agent sends the frame whole
            // or cuts it.
            EXPECT_EQ(directMode, treeMode);
        }
    }
}

TEST_F(AgentTest, CutAnswerEndsTheConnectionHalfWayThroughTheFrame) {
    handler.cutOp = "getHostname";
    start();
    auto c = client();
    Json m;
    c->send(makeRequest(1, "getHostname"));
    // The client sees a close and no message, since the frame it began to receive never becomes
    // complete.
    EXPECT_EQ(c->receive(m), Got::kClosed);
    expectStillServing();
}

TEST_F(AgentTest, ASlowOperationDoesNotHoldUpOtherClients) {
    start();
    auto slow = client();
    // Sent without waiting for the answer. The operation takes 1500 ms, so a second client
    // answered within 1000 ms cannot have waited for all of it.
    slow->send(makeRequest(1, "doRequest", requestArgs("sleep", {"1500"}, "")));
    auto fast = client();
    auto begin = Clock::now();
    EXPECT_EQ(resultOf(fast->call("getName")), "fake");
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));
    Json m;
    // The slow answer must still arrive: serving the other client did not cost this one its
    // result.
    ASSERT_EQ(slow->receive(m), Got::kMessage);
    EXPECT_EQ(resultOf(m), "slept");
}

// Operations the component answers at once skip the workers; they must still wait their turn
// behind a slow operation of the same connection, not behind one of another connection, and
// keep the answer modes and failures.
TEST_F(AgentTest, AnswersGivenInPlaceKeepTheirOrderAndModes) {
    // getPID is also made to fail and getHostname to be cut, so both paths are exercised for
    // operations answered in place.
    handler.atOnce = {"getName", "getType", "getHostname", "getPID"};
    handler.cutOp = "getHostname";
    handler.failOp = "getPID";
    start();
    auto slow = client();
    // All four requests leave in one write, so 2 to 4 reach the agent with the slow one still
    // ahead of them.
    slow->sendBytes(encodeFrame(makeRequest(1, "doRequest", requestArgs("sleep", {"1500"}, ""))) +
                    encodeFrame(makeRequest(2, "getName")) + encodeFrame(makeRequest(3, "getPID")) +
                    encodeFrame(makeRequest(4, "getType")));
    // Without this wait the second client could be served before the sleep even starts, and its
    // quick answer would prove nothing.
    ASSERT_TRUE(eventually([&] { return handler.sleeping > 0; }));

    auto fast = client();
    auto begin = Clock::now();
    EXPECT_EQ(resultOf(fast->call("getName")), "fake");
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));

    // One entry per request id, 1 to 4. The third is the injected failure, which must keep its
    // place in the order like any other answer.
    struct Expected {
        bool ok;
        const char* text;
    } const expected[] = {
        {true, "slept"}, {true, "fake"}, {false, "injected failure of getPID"}, {true, "test"}};
    for (uint32_t id = 1; id <= 4; ++id) {
        const Expected& e = expected[id - 1];
        Json m;
        ASSERT_EQ(slow->receive(m), Got::kMessage) << id;
        EXPECT_EQ(m.value("id", 0u), id) << m.dump();
        // Compares the result or the error text depending on what is expected; an answer of the
        // wrong kind becomes a text with its dump and does not match.
        EXPECT_EQ(e.ok ? resultOf(m) : Json(errorOf(m)), Json(e.text)) << m.dump();
    }

    Json m;
    // getHostname is both answered in place and cut, so the connection must end without a complete
    // message here too.
    fast->send(makeRequest(9, "getHostname"));
    EXPECT_EQ(fast->receive(m), Got::kClosed);
    expectStillServing();
}

// The accepted socket of the peer at `local`, among this process's descriptors; -1 if none.
int acceptedSocketOf(const sockaddr_in& local) {
    // Works because the agent lives in this process: its accepted sockets are listed among our own
    // descriptors. The accepted end is the one whose peer address equals the client's local
    // address.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        // Set anew for each descriptor, since getpeername overwrites it with the size it returned.
        socklen_t length = sizeof peer;
        // The "." and ".." entries are skipped first, because atoi would turn them into descriptor
        // 0. For files and listening sockets getpeername fails, which rules them out as well.
        if (entry->d_name[0] == '.' ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || peer.sin_port != local.sin_port ||
            peer.sin_addr.s_addr != local.sin_addr.s_addr) {
            continue;
        }
        found = fd;
        break;
    }
    ::closedir(dir);
    return found;
}

// Answers go out at once: accepted sockets get TCP_NODELAY (from the listening socket).
// The answers of what came with the hello and is answered at once leave with the welcome, in
// one write: a query costs one round trip.
TEST_F(AgentTest, TheWelcomeAndTheAnswersOfRequestsWithTheHelloLeaveInOneWrite) {
    handler.atOnce = {"getName", "getPID"};
    start(quickOptions());
    RawClient c(agent->port());
    c.sendBytes(encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()})) +
                encodeFrame(makeRequest(1, "getName")) + encodeFrame(makeRequest(2, "getPID")));
    const std::string bytes = c.readOnce();
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    std::vector<Json> got;
    Json m;
    while (decoder.next(m) == FrameDecoder::Status::kMessage) got.push_back(m);
    ASSERT_EQ(got.size(), 3u) << bytes;
    EXPECT_EQ(messageType(got[0]), MessageType::kWelcome);
    EXPECT_EQ(got[1], makeResult(1, "fake"));
    EXPECT_EQ(got[2], makeResult(2, 4242));
}

// Answers go out at once: accepted sockets get TCP_NODELAY (from the listening socket).
TEST_F(AgentTest, AcceptedConnectionsSendWithoutDelay) {
    start();
    // A plain socket, because the test needs the descriptor itself to ask for its local address.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(agent->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The kernel picked the client's port during connect; this reads it back to recognise the
    // agent's end by.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    int accepted = -1;
    // connect returns once the kernel has completed the connection, possibly before the agent has
    // accepted it, so the search is repeated until the socket appears.
    ASSERT_TRUE(eventually([&] { return (accepted = acceptedSocketOf(local)) >= 0; }));
    int noDelay = 0;
    length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
    ::close(fd);
}

TEST_F(AgentTest, ServesManyClientsAtOnceAndReturnsToItsResourceCounts) {
    const int kClients = 200;
    AgentOptions o = quickOptions();
    // Every client connects before any sends its hello: room for all of them in the handshake.
    o.maxConnections = 2 * kClients;
    // 400 slots with at most half for connections still in the handshake leave exactly the 200
    // this test needs.
    start(o);
    // Counted after the agent has started and before any client exists, so the agent's own threads
    // and sockets are part of the baseline.
    int threads = countThreads();
    int descriptors = countOpenDescriptors();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(agent->port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    // Every handshake and request is under way at once before any answer is read.
    for (auto& c : clients) c->send(makeHello(Hello{{kProtocolVersion}, std::string()}));
    for (auto& c : clients) {
        Json m;
        ASSERT_EQ(c->receive(m), Got::kMessage);
        ASSERT_EQ(messageType(m), MessageType::kWelcome);
    }
    for (int i = 0; i < kClients; ++i)
        clients[i]->send(makeRequest(1, "doRequest", requestArgs("n", {std::to_string(i)}, "")));
    for (int i = 0; i < kClients; ++i) {
        Json m;
        ASSERT_EQ(clients[i]->receive(m), Got::kMessage);
        // Each client sent its own index, so an answer delivered to the wrong connection would
        // show up here.
        EXPECT_EQ(resultOf(m), "n|" + std::to_string(i) + "|");
    }
    EXPECT_EQ(agent->stats().open, static_cast<uint32_t>(kClients));
    // Closes the client ends at once. The agent notices only when its own threads get to it, so
    // the checks that follow poll.
    clients.clear();
    EXPECT_TRUE(eventually([&] { return agent->stats().open == 0; }));
    EXPECT_TRUE(eventually([&] { return countOpenDescriptors() == descriptors; }))
        << countOpenDescriptors() << " descriptors, " << descriptors << " before";
    // The count is the same as before 200 clients came: connections must not leave threads behind.
    EXPECT_EQ(countThreads(), threads);
    expectStillServing();
}

TEST_F(AgentTest, ThousandsOfShortConnectionsLeaveNothingBehind) {
    start();
    int threads = countThreads();
    int descriptors = countOpenDescriptors();
    std::string hello = encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
    std::string request = encodeFrame(makeRequest(1, "getName"));
    // The four ways of leaving take turns, so 10000 cycles give 2500 of each, and 1000 under the
    // emulator give 250.
    const int kCycles = scaled(10000, 1000);
    for (int i = 0; i < kCycles; ++i) {
        RawClient c(agent->port());
        ASSERT_TRUE(c.connected()) << "cycle " << i;
        // Leave at every stage: at once, mid-hello, after hello, with a request unanswered.
        switch (i % 4) {
            case 0:
                break;
            case 1:
                // Ten bytes are the four-byte length and six bytes of text: the frame has begun,
                // but the hello cannot be read yet.
                c.sendBytes(hello.substr(0, 10));
                break;
            case 2:
                c.sendBytes(hello);
                break;
            case 3:
                // The client leaves without reading, so the agent may find the connection gone
                // when it has an answer to deliver.
                c.sendBytes(hello + request);
                break;
        }
    }
    // (A connection closed before the agent accepted it may never reach it: when the accept
    // queue overflows the kernel drops it. What matters is that nothing is left behind.)
    EXPECT_TRUE(eventually([&] { return agent->stats().open == 0; }))
        << agent->stats().open << " still open";
    EXPECT_TRUE(eventually([&] { return countOpenDescriptors() == descriptors; }))
        << countOpenDescriptors() << " descriptors, " << descriptors << " before";
    EXPECT_EQ(countThreads(), threads);
    expectStillServing();
}

TEST_F(AgentTest, BadInputIsRefusedWithoutHarmToOthers) {
    start();
    // Taken before the bystander connects, which is why it has to be closed again before the
    // counts are compared.
    int descriptors = countOpenDescriptors();
    auto bystander = client();
    std::string hello = encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
    struct Case {
        const char* what;
        std::string bytes;
        bool expectError;  // an error frame comes before the close
        bool vanish;       // the client leaves right after sending
    };
    // The first four bytes are read as a big-endian length. "GET " becomes 1195725856 and the next
    // row 2147483647, so both are refused on the length alone. 0x64 is 100, the 50 opening and 50
    // closing brackets. The last rows promise 4096 and 64 bytes but deliver none and four.
    // Literals with zero bytes need an explicit size, or the string would end at the first zero.
    const Case cases[] = {
        {"garbage", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), true, false},
        {"oversized length prefix", std::string("\x7f\xff\xff\xff", 4), true, false},
        {"invalid JSON", std::string("\x00\x00\x00\x03{{{", 7), true, false},
        {"deep nesting",
         std::string("\x00\x00\x00\x64", 4) + std::string(50, '[') + std::string(50, ']'), true,
         false},
        {"half a frame, then gone", hello.substr(0, hello.size() / 2), false, true},
        {"a length prefix, then gone", std::string("\x00\x00\x10\x00", 4), false, true},
        {"hello then half a request, then gone", hello + std::string("\x00\x00\x00\x40{\"ty", 8),
         false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        RawClient c(agent->port());
        ASSERT_TRUE(c.connected());
        c.sendBytes(test.bytes);
        // Leaving the loop body destroys the client, which closes its socket in the middle of a
        // frame.
        if (test.vanish) continue;
        Json m;
        Got got = c.receive(m);
        if (test.expectError) {
            ASSERT_EQ(got, Got::kMessage);
            EXPECT_EQ(messageType(m), MessageType::kError) << m.dump();
        }
        EXPECT_TRUE(c.closedWithin(5000));
    }
    // The connection opened before the bad input still works after it.
    EXPECT_EQ(resultOf(bystander->call("getName")), "fake");
    bystander.reset();
    EXPECT_TRUE(eventually([&] { return countOpenDescriptors() == descriptors; }))
        << countOpenDescriptors() << " descriptors, " << descriptors << " before";
    // The four rows that expect an error. The three clients that vanished part way through a frame
    // do not count as protocol errors.
    EXPECT_EQ(agent->stats().protocolErrors, 4u);
}

// Whole frames that came in the same write as a bad one behind them are answered (and carried
// out) in order; then the error, then the close.
TEST_F(AgentTest, FramesBeforeABadOneAreAnsweredInOrderBeforeTheError) {
    handler.atOnce = {"getName"};  // one in place, one on a worker
    start();
    const std::string hello = encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
    // A length of 0, which is refused as an empty frame. The explicit size keeps the four zero
    // bytes in the string.
    const std::string zero("\0\0\0\0", 4);
    RawClient c(agent->port());
    // setLogLevel goes to a worker while getName is answered in place. If the bad frame ended the
    // session too early, or the in-place answer overtook the other, the sequence below would
    // differ.
    c.sendBytes(hello + encodeFrame(makeRequest(1, "setLogLevel", {{"level", "TRACE"}})) +
                encodeFrame(makeRequest(2, "getName")) + zero);
    std::vector<Json> got;
    Json m;
    while (got.size() < 5 && c.receive(m) == Got::kMessage) got.push_back(m);
    // The loop would accept a fifth message, so a count of four also shows that nothing follows
    // the error.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(messageType(got[0]), MessageType::kWelcome);
    EXPECT_EQ(got[1], makeResult(1, nullptr));
    EXPECT_EQ(got[2], makeResult(2, "fake"));
    EXPECT_EQ(got[3], makeError("malformed message: empty frame"));
    // The request before the bad frame was carried out, not merely answered.
    EXPECT_EQ(handler.level.load(), generic_component::LOG_LEVEL_TRACE);
    EXPECT_TRUE(c.closedWithin(5000));

    // A hello and a bad frame in one write: the welcome, then the error.
    RawClient d(agent->port());
    d.sendBytes(hello + zero);
    ASSERT_EQ(d.receive(m), Got::kMessage);
    EXPECT_EQ(messageType(m), MessageType::kWelcome);
    ASSERT_EQ(d.receive(m), Got::kMessage);
    EXPECT_EQ(m, makeError("malformed message: empty frame"));
    EXPECT_TRUE(d.closedWithin(5000));
}

// A client that sends its requests and then ends its sending direction still gets every answer,
// also those queued behind a slow operation, before the agent closes the connection.
TEST_F(AgentTest, AClientThatStopsSendingGetsEveryAnswer) {
    handler.atOnce = {"getName"};
    start();
    const std::string hello = encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
    RawClient c(agent->port());
    c.sendBytes(hello +
                encodeFrame(makeRequest(1, "doRequest", requestArgs("sleep", {"200"}, ""))) +
                encodeFrame(makeRequest(2, "getName")) +
                encodeFrame(makeRequest(3, "doRequest", requestArgs("echo", {"x"}, ""))));
    // Ensures that the first operation has begun and the other two are behind it when the client
    // ends its sending direction.
    ASSERT_TRUE(eventually([&] { return handler.sleeping.load() == 1; }));
    c.shutdownWrite();  // while the first operation is still running
    std::vector<Json> got;
    Json m;
    while (got.size() < 5 && c.receive(m) == Got::kMessage) got.push_back(m);
    // The welcome and three answers. The end of the client's input must not be taken for a lost
    // connection while answers are owed.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], makeResult(1, "slept"));
    EXPECT_EQ(got[2], makeResult(2, "fake"));
    EXPECT_EQ(got[3], makeResult(3, "echo|x|"));
    EXPECT_TRUE(c.closedWithin(5000));
}

// A client that writes a long pipeline at once and then ends its sending direction: more than
// the agent reads at a time (16 KiB), so part of it is still unread when the end of the stream
// is reported. Every request received is answered and carried out, within the bound of 32
// requests waiting for their answers, and the connection then ends without a reset.
TEST_F(AgentTest, AHalfClosedClientGetsTheAnswersToEveryRequestItSent) {
    start();
    struct Case {
        const char* name;
        int echoes;
        std::size_t echoBytes;
        bool thenSetLogLevel;  // one more request behind the echoes
        std::size_t answers;
        std::string error;  // the frame after the answers; empty: none
    };
    const std::string tooMany = "too many requests sent without waiting for the answers";
    const Case cases[] = {
        {"24 echoes of 1,000 bytes", 24, 1000, false, 24, ""},
        {"31 echoes, then setLogLevel", 31, 1000, true, 32, ""},
        {"40 short echoes in one read", 40, 10, false, 32, tooMany},
    };
    const std::string hello = encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        handler.level = generic_component::LOG_LEVEL_INFO;
        const std::string text(test.echoBytes, 'x');
        std::string pipeline = hello;
        uint32_t id = 1;
        for (; id <= static_cast<uint32_t>(test.echoes); ++id)
            pipeline += encodeFrame(makeRequest(id, "doRequest", requestArgs("echo", {text}, "")));
        if (test.thenSetLogLevel)
            pipeline += encodeFrame(makeRequest(id, "setLogLevel", {{"level", "TRACE"}}));
        RawClient c(agent->port());
        c.sendBytes(pipeline);  // one write, then at once the end of the stream
        c.shutdownWrite();

        Json m;
        ASSERT_EQ(c.receive(m), Got::kMessage);
        EXPECT_EQ(messageType(m), MessageType::kWelcome);
        std::size_t answered = 0;
        while (answered < test.answers && c.receive(m) == Got::kMessage) {
            ++answered;
            const bool isSetLogLevel = test.thenSetLogLevel && answered == test.answers;
            EXPECT_EQ(m, makeResult(static_cast<uint32_t>(answered),
                                    isSetLogLevel ? Json(nullptr) : Json("echo|" + text + "|")));
        }
        EXPECT_EQ(answered, test.answers);
        if (!test.error.empty()) {
            ASSERT_EQ(c.receive(m), Got::kMessage);
            EXPECT_EQ(m, makeError(test.error));
        }
        EXPECT_EQ(c.receive(m), Got::kClosed) << m.dump();
        EXPECT_FALSE(c.wasReset());
        if (test.thenSetLogLevel) {
            EXPECT_EQ(handler.level.load(), generic_component::LOG_LEVEL_TRACE);
        }
    }
}

TEST_F(AgentTest, StalledClientsAreClosedByTheTimeLimitsWhileOthersAreServed) {
    AgentOptions o = quickOptions();
    // The two limits differ, and so do their messages, so the checks below can tell which one
    // closed each connection.
    o.handshakeTimeout = std::chrono::milliseconds(300);
    o.idleTimeout = std::chrono::milliseconds(600);
    start(o);
    RawClient silent(agent->port());
    RawClient halfHello(agent->port());
    halfHello.sendBytes(
        encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()})).substr(0, 20));
    auto idle = client();
    auto trickle = client();
    auto begin = Clock::now();
    auto busy = client();
    // A client that keeps talking is not idle, however long it stays; one that sends a byte
    // now and then without ever completing a message is.
    std::string request = encodeFrame(makeRequest(1, "ping"));
    // Eight rounds of 150 ms last at least 1200 ms, twice the idle limit. busy completes a request
    // in each round and stays open; trickle gets eight bytes out, the length and four bytes of
    // text, which never make a whole message.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(resultOf(busy->call("ping")), true);
        trickle->sendBytes(request.substr(static_cast<std::size_t>(i), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    Json m;
    for (RawClient* c : {&silent, &halfHello}) {
        // A short wait is enough: both limits expired during the loop, so the message and the
        // close should already be there.
        ASSERT_EQ(c->receive(m, 100), Got::kMessage);
        EXPECT_EQ(m.value("message", ""), "handshake not completed within 300 ms");
        EXPECT_EQ(c->receive(m, 100), Got::kClosed);
    }
    for (RawClient* c : {idle.get(), trickle.get()}) {
        ASSERT_EQ(c->receive(m, 100), Got::kMessage);
        EXPECT_EQ(m.value("message", ""), "closed after 600 ms without a request");
    }
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(600));
    EXPECT_EQ(resultOf(busy->call("ping")), true);
    // silent, halfHello, idle and trickle; busy must not be among them.
    EXPECT_EQ(agent->stats().timedOut, 4u);
}

// The table holds 4, of which 2 for connections in the handshake. Newcomers displace, in this
// order: the connection in the handshake idle longest, then (none left) the one past it idle
// longest. Each one displaced is told why.
// With `o` (at most 4 connections) started: which connection gives up its slot to a newcomer.
// `connect` makes a client past the handshake.
void AgentTest::newcomersTakeTheSlotOfTheConnectionIdleLongest(
    AgentOptions o, const std::function<std::unique_ptr<RawClient>()>& connect) {
    o.maxConnections = 4;
    start(o);
    const std::string displaced =
        "closed to admit another connection: the component's management connections are all "
        "taken";
    auto expectDisplaced = [&](RawClient& c) {
        Json m;
        ASSERT_EQ(c.receive(m), Got::kMessage);
        EXPECT_EQ(m.value("message", ""), displaced);
        EXPECT_TRUE(c.closedWithin(5000));
    };
    auto a = connect();
    auto b = connect();
    RawClient silent1(agent->port());
    ASSERT_TRUE(eventually([&] { return agent->stats().unauthenticated == 1; }));
    RawClient silent2(agent->port());
    ASSERT_TRUE(eventually([&] { return agent->stats().unauthenticated == 2; }));

    // Both limits reached: only a connection in the handshake may go, the older one.
    auto c = connect();
    expectDisplaced(silent1);
    // The table is full, and silent2 arrived just now: a client may take a moment to send its
    // hello, so the one past the handshake idle longest goes first: b (a asked since).
    EXPECT_EQ(resultOf(a->call("ping")), true);
    auto d = connect();
    expectDisplaced(*b);
    // Once a quarter of the handshake limit has passed in silence, silent2 goes before any
    // connection past the handshake.
    std::this_thread::sleep_for(o.handshakeTimeout / 4 + std::chrono::milliseconds(100));
    auto e = connect();
    expectDisplaced(silent2);
    for (auto* kept : {a.get(), c.get(), d.get(), e.get()})
        EXPECT_EQ(resultOf(kept->call("getName")), "fake");
    AgentStats stats = agent->stats();
    EXPECT_EQ(stats.evicted, 3u);
    EXPECT_EQ(stats.refused, 0u);
    EXPECT_EQ(stats.open, 4u);
    EXPECT_EQ(stats.unauthenticated, 0u);
}

TEST_F(AgentTest, ANewcomerTakesTheSlotOfTheConnectionIdleLongest) {
    newcomersTakeTheSlotOfTheConnectionIdleLongest(quickOptions(), [this] { return client(); });
}

// A newcomer is turned away only when every connection has an operation under way. It is
// told so even though it sent its hello (and more) and the agent never reads it: closing a
// socket with unread input would reset the connection and destroy the message.
// The limit of the protection a connection in the handshake has within its grace (a quarter of
// the handshake limit): the newcomers that arrive after it first fill the half of the slots for
// handshakes; the one that then finds that half full pushes out the oldest of them. With 256
// slots, the 128th newcomer within the grace; here, with 8, the 4th.
TEST_F(AgentTest, NewcomersWithinItsGracePushOutAClientBeforeItsHelloOnlyOnceTheyFillTheHalf) {
    AgentOptions o = quickOptions();
    o.maxConnections = 8;
    o.handshakeTimeout = std::chrono::seconds(20);  // a grace of 5 s covers the whole test
    start(o);
    RawClient early(agent->port());
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (uint32_t arrived = 1; arrived < 4; ++arrived) {
        newcomers.push_back(std::make_unique<RawClient>(agent->port()));
        ASSERT_TRUE(eventually([&] { return agent->stats().unauthenticated == arrived + 1; }));
    }
    EXPECT_EQ(agent->stats().evicted, 0u);
    // The half is full: the next newcomer takes the slot of the one that arrived first.
    newcomers.push_back(std::make_unique<RawClient>(agent->port()));
    Json m;
    ASSERT_EQ(early.receive(m), Got::kMessage);
    EXPECT_EQ(m, makeError("closed to admit another connection: the component's management "
                           "connections are all taken"));
    EXPECT_TRUE(early.closedWithin(5000));
    EXPECT_TRUE(eventually([&] {
        const AgentStats stats = agent->stats();
        return stats.evicted == 1 && stats.unauthenticated == 4;
    }));
    // The newcomers whose hellos then come complete their handshakes.
    for (auto& c : newcomers) EXPECT_EQ(c->handshake(), kAuthNone);
}

TEST_F(AgentTest, WhenEveryConnectionIsBusyANewcomerIsToldSoReadably) {
    AgentOptions o = quickOptions();
    o.maxConnections = 2;
    start(o);
    auto a = client(), b = client();
    for (auto* busy : {a.get(), b.get()})
        busy->send(makeRequest(1, "doRequest", requestArgs("sleep", {"2000"}, "")));
    ASSERT_TRUE(eventually([&] { return handler.sleeping == 2; }));
    const std::string hello = encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
    const int kNewcomers = 10;
    for (int i = 0; i < kNewcomers; ++i) {
        SCOPED_TRACE(i);
        RawClient extra(agent->port());
        ASSERT_TRUE(extra.connected());
        extra.sendBytes(hello + std::string(64 * 1024, 'x'));
        Json m;
        ASSERT_EQ(extra.receive(m), Got::kMessage);
        EXPECT_EQ(m.value("message", ""),
                  "the component serves 2 management connections already; try again later");
        EXPECT_TRUE(extra.closedWithin(5000));
    }
    // The counters are published by the I/O thread after it has sent the refusal.
    EXPECT_TRUE(eventually([&] {
        return agent->stats().refused == static_cast<uint64_t>(kNewcomers);
    })) << agent->stats().refused;
    for (auto* busy : {a.get(), b.get()}) {
        Json m;
        ASSERT_EQ(busy->receive(m), Got::kMessage);
        EXPECT_EQ(resultOf(m), "slept");
    }
}

// A component with a key pair and a clients file listing an admin and a monitor; the audit
// trail is kept.
class KeyedAgentTest : public AgentTest {
  protected:
    void SetUp() override {
        keyFile = dir.file("component");
        writeKeyPairFiles(keyFile, componentKey, "component");
        clientsFile = dir.file("clients");
        writeClients(clientsLines());
        start(keyedOptions());
    }
    // The agent's threads write the audit lines kept below, which go before the agent (a member
    // of the base): it stops first, an operation still under way included.
    void TearDown() override {
        if (agent) agent->stop();
    }
    AgentOptions keyedOptions() {
        AgentOptions o = quickOptions();
        o.keyFile = keyFile;
        o.clientsFile = clientsFile;
        o.audit = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(auditMutex);
            auditLines.push_back(line);
        };
        return o;
    }
    std::string clientsLines(bool withAdmin = true, const char* monitorRole = "monitor") {
        std::string text = "# the test's clients\n";
        if (withAdmin) text += "admin zelto-x25519 " + keyToBase64(admin.publicKey) + " ann\n";
        return text + monitorRole + " zelto-x25519 " + keyToBase64(monitor.publicKey) + " mon\n";
    }
    void writeClients(const std::string& text) { zltest::writeFile(clientsFile, text); }
    // A client past the keyed handshake.
    std::unique_ptr<RawClient> keyedClient(const noise::KeyPair& key) {
        auto c = std::make_unique<RawClient>(agent->port());
        EXPECT_TRUE(c->connected());
        EXPECT_EQ(c->handshake(key, componentKey.publicKey), kAuthNoise);
        return c;
    }
    std::vector<std::string> audits() {
        std::lock_guard<std::mutex> lock(auditMutex);
        return auditLines;
    }
    // The audit lines that contain `part`.
    std::vector<std::string> auditsWith(const std::string& part) {
        std::vector<std::string> found;
        for (const std::string& line : audits())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }
    static std::string from(const RawClient& c) {
        return "from 127.0.0.1:" + std::to_string(c.localPort());
    }
    std::string who(const noise::KeyPair& key, const char* name, const char* role) {
        return std::string("client \"") + name + "\" " + fingerprint(key.publicKey) + " (" + role +
               ")";
    }

    zltest::TempDir dir;
    std::string keyFile, clientsFile;
    const noise::KeyPair componentKey = noise::KeyPair::generate();
    const noise::KeyPair admin = noise::KeyPair::generate();
    const noise::KeyPair monitor = noise::KeyPair::generate();
    const noise::KeyPair stranger = noise::KeyPair::generate();
    std::mutex auditMutex;
    std::vector<std::string> auditLines;
};

const std::string kFrameFailed =
    "a frame failed authentication: it was altered, injected, replayed or reordered, or one "
    "before it was lost";

TEST_F(KeyedAgentTest, AListedKeyIsAcceptedAndOpensTheOperations) {
    EXPECT_TRUE(agent->keyed());
    EXPECT_EQ(agent->publicKey(), componentKey.publicKey);
    auto c = keyedClient(admin);
    EXPECT_EQ(resultOf(c->call("getName")), "fake");
    EXPECT_EQ(resultOf(c->call("getName")), "fake");  // the nonces advance in step
    EXPECT_TRUE(audits().empty()) << "queries are not audited";
}

TEST_F(KeyedAgentTest, UnknownMissingReplayedAndInjectedAreRefusedAndNeverRun) {
    RawClient unknown(agent->port());
    const std::string unknownText = "authentication failed: the client key " +
                                    fingerprint(stranger.publicKey) + " is not accepted here";
    EXPECT_EQ(unknown.handshake(stranger, componentKey.publicKey), "error: " + unknownText);
    EXPECT_FALSE(unknown.lastRefusal.hasComponentKey);
    EXPECT_TRUE(unknown.closedWithin(5000));

    // How a client that knows no key learns the component's: version 4 offers it and waits for
    // a hello made for it on the same connection; a second hello without one is refused.
    RawClient none(agent->port());
    EXPECT_EQ(none.handshake(), "key");
    ASSERT_TRUE(none.lastRefusal.hasComponentKey);
    EXPECT_EQ(none.lastRefusal.componentKey, componentKey.publicKey);
    EXPECT_EQ(none.handshake(),
              "error: authentication required: this component accepts only clients whose keys it "
              "lists");
    EXPECT_TRUE(none.closedWithin(5000));
    RawClient offered(agent->port());
    EXPECT_EQ(offered.handshake(), "key");
    EXPECT_EQ(offered.handshake(admin, offered.lastRefusal.componentKey), kAuthNoise);
    // Version 3 is refused and closed at once, naming the key, as before.
    RawClient old(agent->port());
    old.versions = {3};
    EXPECT_EQ(old.handshake(),
              "error: authentication required: this component accepts only clients whose keys it "
              "lists");
    ASSERT_TRUE(old.lastRefusal.hasComponentKey);
    EXPECT_TRUE(old.closedWithin(5000));

    // An eavesdropper replays a good hello and the sealed request that followed it on a new
    // connection: the component's fresh ephemeral key makes the old request unreadable.
    RawClient honest(agent->port());
    ASSERT_EQ(honest.handshake(admin, componentKey.publicKey), kAuthNoise);
    const std::string recorded =
        honest.frame(makeRequest(1, "shutdown", Json{{"reason", "replayed"}}));
    RawClient replay(agent->port());
    replay.sendBytes(honest.lastHello + recorded);
    Json m;
    ASSERT_EQ(replay.receive(m), Got::kMessage);
    EXPECT_EQ(messageType(m), MessageType::kWelcome);
    EXPECT_TRUE(replay.closedWithin(5000));

    // A plain request injected into an authenticated connection ends it unrun.
    RawClient victim(agent->port());
    ASSERT_EQ(victim.handshake(admin, componentKey.publicKey), kAuthNoise);
    victim.sendBytes(encodeFrame(makeRequest(1, "shutdown", Json{{"reason", "injected"}})));
    ASSERT_EQ(victim.receive(m), Got::kMessage);
    EXPECT_EQ(m.value("message", ""), kFrameFailed);
    EXPECT_TRUE(victim.closedWithin(5000));

    EXPECT_EQ(std::string(handler.shutdownReason), "");
    EXPECT_EQ(agent->stats().protocolErrors, 5u);
    // The refused handshakes are in the audit trail (a key offered is none); the frames that
    // failed after a welcome are no handshake refused.
    const std::string keyRequired =
        ": authentication required: this component accepts only clients whose keys it lists";
    EXPECT_EQ(
        auditsWith("audit: handshake refused"),
        (std::vector<std::string>{"audit: handshake refused " + from(unknown) + ": " + unknownText,
                                  "audit: handshake refused " + from(none) + keyRequired,
                                  "audit: handshake refused " + from(old) + keyRequired}));
}

TEST_F(KeyedAgentTest, AHelloMadeForAnotherComponentKeyIsToldTheKeyOfThisOne) {
    const noise::KeyPair other = noise::KeyPair::generate();
    RawClient c(agent->port());
    EXPECT_EQ(c.handshake(admin, other.publicKey),
              "error: authentication failed: the handshake was not made for this component's key");
    ASSERT_TRUE(c.lastRefusal.hasComponentKey);
    EXPECT_EQ(c.lastRefusal.componentKey, componentKey.publicKey);
    EXPECT_TRUE(c.closedWithin(5000));
    EXPECT_EQ(auditsWith("handshake refused").size(), 1u);
}

// What a monitor may not do, and how the refusal names it.
struct AdminOnly {
    const char* op;
    Json args;
    const char* label;
};

std::vector<AdminOnly> adminOnlyRequests() {
    return {
        {"shutdown", {{"reason", "x"}}, "shutdown"},
        {"setLogLevel", {{"level", "OFF"}}, "setLogLevel"},
        {"doRequest", requestArgs("sleep", {"1"}, ""), "doRequest sleep"},
        {"disconnectSender", disconnectArgs(1, 2, "r"), "disconnectSender"},
        {"format", Json::object(), "format"},
        // Only a doRequest is named by its request type: elsewhere the key means nothing.
        {"shutdown", {{"reason", "x"}, {"requestType", "echo"}}, "shutdown"},
    };
}

// Every state-changing operation is in the audit trail with its outcome; a monitor is refused
// what needs admin and may go on with its queries.
TEST_F(KeyedAgentTest, RolesDecideWhatRunsAndTheAuditTrailSaysWhoDidWhat) {
    auto mon = keyedClient(monitor);
    for (const AdminOnly& r : adminOnlyRequests()) {
        SCOPED_TRACE(r.op);
        EXPECT_EQ(errorOf(mon->call(r.op, r.args)),
                  std::string("permission denied: ") + r.label +
                      " needs the admin role, and client \"mon\" has the monitor role");
        // The connection stays usable.
        EXPECT_EQ(resultOf(mon->call("getName")), "fake");
        EXPECT_EQ(auditsWith(std::string(": ") + r.label + " ").back(),
                  "audit: " + who(monitor, "mon", "monitor") + " " + from(*mon) + ": " + r.label +
                      " " + r.args.dump() + ": refused: needs the admin role");
    }
    EXPECT_EQ(std::string(handler.shutdownReason), "");
    EXPECT_EQ(handler.level.load(), generic_component::LOG_LEVEL_INFO);
    EXPECT_EQ(handler.sleeping.load(), 0);
    // A doRequest of a type the component declares read-only is a query.
    EXPECT_EQ(resultOf(mon->call("doRequest", requestArgs("echo", {"a"}, "b"))), "echo|a|b");

    auto ann = keyedClient(admin);
    const std::string annFrom = "audit: " + who(admin, "ann", "admin") + " " + from(*ann) + ": ";
    const std::size_t before = audits().size();
    EXPECT_TRUE(resultOf(ann->call("setLogLevel", {{"level", "DEBUG"}})).is_null());
    EXPECT_EQ(resultOf(ann->call("disconnectSender", disconnectArgs(1, 2, "r"))), true);
    EXPECT_EQ(resultOf(ann->call("getInfo", {{"category", "c"}})).is_object(), true);
    // A line feed from the client stays inside its line.
    EXPECT_EQ(errorOf(ann->call("setLogLevel", {{"level", "x\ny"}})),
              "bad arguments for setLogLevel: unknown log level \"x\ny\"");
    EXPECT_EQ(errorOf(ann->call("shutdown")),
              "bad arguments for shutdown: \"reason\" must be a text");
    const std::vector<std::string> lines = audits();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{
                  annFrom + R"(setLogLevel {"level":"DEBUG"}: ok)",
                  annFrom + R"(disconnectSender {"firstId":"1","reason":"r","secondId":"2"}: ok)",
                  annFrom + R"(setLogLevel {"level":"x\ny"}: failed: bad arguments for )"
                            R"(setLogLevel: unknown log level "x\x0ay")",
                  annFrom + R"(shutdown {}: failed: bad arguments for shutdown: "reason" must )"
                            R"(be a text)"}));
    for (const std::string& line : audits()) EXPECT_EQ(line.find('\n'), std::string::npos);
}

// The roles hold whether or not the component keeps an audit trail.
TEST_F(KeyedAgentTest, WithoutAnAuditTrailAMonitorIsStillRefusedWhatNeedsAdmin) {
    AgentOptions o = keyedOptions();
    o.audit = nullptr;
    agent.reset();
    start(o);
    auto mon = keyedClient(monitor);
    for (const AdminOnly& r : adminOnlyRequests()) {
        SCOPED_TRACE(r.args.dump());
        EXPECT_EQ(errorOf(mon->call(r.op, r.args)),
                  std::string("permission denied: ") + r.label +
                      " needs the admin role, and client \"mon\" has the monitor role");
    }
    EXPECT_EQ(resultOf(mon->call("doRequest", requestArgs("echo", {"a"}, "b"))), "echo|a|b");
    EXPECT_EQ(std::string(handler.shutdownReason), "");
    EXPECT_EQ(handler.level.load(), generic_component::LOG_LEVEL_INFO);
    EXPECT_EQ(handler.sleeping.load(), 0);
    EXPECT_TRUE(resultOf(keyedClient(admin)->call("setLogLevel", {{"level", "WARN"}})).is_null());
    EXPECT_EQ(handler.level.load(), generic_component::LOG_LEVEL_WARN);
}

// A failure without a text of its own is a failure in the audit trail too, never "ok".
TEST_F(KeyedAgentTest, AFailureWithoutATextIsAuditedAsFailed) {
    AgentOptions o = quickOptions();
    o.audit = keyedOptions().audit;
    FakeHandler failing;
    failing.emptyTextOp = "setLogLevel";
    failing.noTextOp = "shutdown";
    Agent open(o, failing);
    RawClient c(open.port());
    ASSERT_EQ(c.handshake(), kAuthNone);
    EXPECT_EQ(errorOf(c.call("setLogLevel", {{"level", "WARN"}})),
              "the component failed to carry out setLogLevel");
    EXPECT_EQ(errorOf(c.call("shutdown", {{"reason", "r"}})),
              "the component failed to carry out shutdown");
    const std::string asker = "audit: client without a key (admin) " + from(c) + ": ";
    EXPECT_EQ(audits(), (std::vector<std::string>{
                            asker + R"(setLogLevel {"level":"WARN"}: failed: the component )"
                                    "failed to carry out setLogLevel",
                            asker + R"(shutdown {"reason":"r"}: failed: the component failed )"
                                    "to carry out shutdown"}));
    open.stop();
}

TEST_F(KeyedAgentTest, AWithoutKeyComponentAuditsItsClientsAsAdmins) {
    AgentOptions o = quickOptions();
    o.audit = keyedOptions().audit;
    FakeHandler keyless;
    Agent open(o, keyless);
    RawClient c(open.port());
    ASSERT_EQ(c.handshake(), kAuthNone);
    EXPECT_TRUE(resultOf(c.call("setLogLevel", {{"level", "WARN"}})).is_null());
    EXPECT_EQ(auditsWith("setLogLevel"),
              (std::vector<std::string>{"audit: client without a key (admin) " + from(c) +
                                        R"(: setLogLevel {"level":"WARN"}: ok)"}));
    EXPECT_FALSE(open.keyed());
    EXPECT_FALSE(open.reloadClients());
}

// Message 1 can be recorded and replayed. A state-changing request in it refuses the handshake
// whoever sends it; queries in it run again on a replay, but their answers come sealed.
TEST_F(KeyedAgentTest, AReplayedFirstFlightChangesNothingAndRevealsNothing) {
    RawClient sender(agent->port());
    const std::string changing =
        "error: handshake refused: shutdown may not travel in the handshake: it changes state";
    EXPECT_EQ(sender.handshake(
                  admin, componentKey.publicKey,
                  testing::firstFlight({makeRequest(1, "shutdown", Json{{"reason", "replayed"}})})),
              changing);
    RawClient replayer(agent->port());
    replayer.sendBytes(sender.lastHello);
    Json m;
    ASSERT_EQ(replayer.receive(m), Got::kMessage);
    EXPECT_EQ(m.value("message", ""), changing.substr(std::strlen("error: ")));
    EXPECT_TRUE(replayer.closedWithin(5000));
    EXPECT_EQ(std::string(handler.shutdownReason), "");

    RawClient monitorClient(agent->port());
    ASSERT_EQ(monitorClient.handshake(
                  monitor, componentKey.publicKey,
                  testing::firstFlight({makeRequest(1, "getName"), makeRequest(2, "getPID")})),
              kAuthNoise);
    ASSERT_EQ(monitorClient.receive(m), Got::kMessage);
    EXPECT_EQ(m, makeResult(1, "fake"));
    ASSERT_EQ(monitorClient.receive(m), Got::kMessage);
    EXPECT_EQ(m, makeResult(2, 4242));
    EXPECT_EQ(resultOf(monitorClient.call("getName")), "fake");

    RawClient eavesdropper(agent->port());
    eavesdropper.sendBytes(monitorClient.lastHello);
    ASSERT_EQ(eavesdropper.receive(m), Got::kMessage);
    EXPECT_EQ(messageType(m), MessageType::kWelcome);
    // What follows is sealed with keys the eavesdropper cannot make: no message it can read.
    EXPECT_EQ(eavesdropper.receive(m), Got::kBroken);
}

TEST_F(KeyedAgentTest, AReloadEndsTheConnectionsOfARemovedKeyAndChangesRolesAtTheNextRequest) {
    auto ann = keyedClient(admin);
    auto mon = keyedClient(monitor);
    EXPECT_NE(errorOf(mon->call("setLogLevel", {{"level", "WARN"}})).find("permission denied"),
              std::string::npos);
    // Connected before the reload, its hello sent after it.
    RawClient late(agent->port());
    ASSERT_TRUE(eventually([&] { return agent->stats().unauthenticated == 1; }));

    writeClients(clientsLines(false, "admin"));
    EXPECT_TRUE(agent->reloadClients());
    EXPECT_EQ(late.handshake(admin, componentKey.publicKey),
              "error: authentication failed: the client key " + fingerprint(admin.publicKey) +
                  " is not accepted here");
    Json m;
    ASSERT_EQ(ann->receive(m), Got::kMessage);
    EXPECT_EQ(m, makeError("closed: the client's key was removed from the component's clients "
                           "file"));
    EXPECT_TRUE(ann->closedWithin(5000));
    // The monitor, now an admin, may do what it was refused before.
    EXPECT_TRUE(resultOf(mon->call("setLogLevel", {{"level", "WARN"}})).is_null());
    EXPECT_EQ(handler.level.load(), generic_component::LOG_LEVEL_WARN);
    // The removed key cannot come back.
    RawClient again(agent->port());
    EXPECT_EQ(
        again.handshake(admin, componentKey.publicKey).rfind("error: authentication failed", 0),
        0u);

    EXPECT_EQ(
        auditsWith("audit: clients file"),
        (std::vector<std::string>{"audit: clients file " + clientsFile + " reloaded: 1 clients"}));
    EXPECT_EQ(
        auditsWith("closed:"),
        (std::vector<std::string>{"audit: client \"ann\" " + fingerprint(admin.publicKey) + " " +
                                  from(*ann) + ": closed: key removed from the clients file"}));
}

// The connection of a removed key ends at once, not when its operation under way is done; that
// operation's answer is not sent.
TEST_F(KeyedAgentTest, ARemovedKeysConnectionEndsAtOnceEvenWithAnOperationUnderWay) {
    auto ann = keyedClient(admin);
    ann->send(makeRequest(1, "doRequest", requestArgs("sleep", {"1000"}, "")));
    ASSERT_TRUE(eventually([&] { return handler.sleeping == 1; }));
    writeClients(clientsLines(false));
    const auto start = Clock::now();
    EXPECT_TRUE(agent->reloadClients());
    Json m;
    ASSERT_EQ(ann->receive(m), Got::kMessage);
    EXPECT_EQ(m, makeError("closed: the client's key was removed from the component's clients "
                           "file"));
    EXPECT_TRUE(ann->closedWithin(5000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(scaled(800, 5000)));
}

// A certified client's connection ends the moment a list revoking it is in force: by a reload
// of the revocation file, or by a newer list an admin hands over, which the file then holds.
TEST_F(KeyedAgentTest, ARevokedCertificateEndsItsConnectionsAtOnce) {
    agent.reset();
    const AuthorityKeyPair fleet = AuthorityKeyPair::generate();
    writeClients(clientsLines() + "@cert-authority monitor,admin zelto-ed25519 " +
                 keyToBase64(fleet.publicKey) + " fleet\n");
    AgentOptions o = keyedOptions();
    o.revocationFile = dir.file("revocations");
    start(o);
    const auto certified = [&](const noise::KeyPair& key, uint64_t serial) {
        auto client = std::make_unique<RawClient>(agent->port());
        const std::string frame = zltest::certificateFrame(
            zltest::clientCertificate(key.publicKey, ClientRole::kMonitor,
                                      "cert " + std::to_string(serial), serial),
            fleet);
        EXPECT_EQ(client->handshake(key, componentKey.publicKey, frame), kAuthNoise);
        return client;
    };
    const noise::KeyPair bob = noise::KeyPair::generate(), eve = noise::KeyPair::generate();
    auto bobClient = certified(bob, 7);
    auto eveClient = certified(eve, 8);
    ASSERT_EQ(resultOf(bobClient->call("ping")), Json(true));

    RevocationList list;
    list.number = 1;
    list.serials = {7};
    zltest::writeFile(dir.file("revocations"), signRevocationList(list, fleet));
    EXPECT_TRUE(agent->reloadClients());
    Json m;
    ASSERT_EQ(bobClient->receive(m), Got::kMessage);
    EXPECT_EQ(m, makeError("closed: the client's certificate was revoked"));
    EXPECT_TRUE(bobClient->closedWithin(5000));
    ASSERT_EQ(resultOf(eveClient->call("ping")), Json(true));

    list.number = 2;
    list.serials = {7, 8};
    auto ann = keyedClient(admin);
    const Json summary = resultOf(ann->call(
        "setRevocationList", {{"list", certificateToBase64(signRevocationList(list, fleet))}}));
    EXPECT_EQ(summary.value("number", ""), "2") << summary;
    ASSERT_EQ(eveClient->receive(m), Got::kMessage);
    EXPECT_EQ(m, makeError("closed: the client's certificate was revoked"));
    EXPECT_EQ(zltest::readFile(dir.file("revocations")), signRevocationList(list, fleet));
    // The admin listed plainly is no authority's to revoke.
    EXPECT_EQ(resultOf(ann->call("ping")), Json(true));
    const std::vector<std::string> closed = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : audits())
            if (line.find("closed: certificate revoked") != std::string::npos)
                lines.push_back(line);
        return lines;
    }();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_NE(closed[0].find("client \"cert 7\" " + fingerprint(bob.publicKey) +
                             " (certificate 7 of authority \"fleet\") from "),
              std::string::npos)
        << closed[0];
}

// A refusal that one more hello may mend (a certificate the client held back): the connection
// waits for that hello, and the refusal is in the audit trail whether the client comes back or
// not.
TEST_F(KeyedAgentTest, ARefusalThatASecondHelloMayMendIsAuditedAndWaitsForIt) {
    agent.reset();
    const AuthorityKeyPair fleet = AuthorityKeyPair::generate();
    writeClients(clientsLines() + "@cert-authority monitor,admin zelto-ed25519 " +
                 keyToBase64(fleet.publicKey) + " fleet\n");
    start(keyedOptions());
    const std::string frame = zltest::certificateFrame(
        zltest::clientCertificate(stranger.publicKey, ClientRole::kMonitor, "Sam", 9), fleet);
    const std::string refused = "authentication failed: the client key " +
                                fingerprint(stranger.publicKey) + " is not accepted here";
    RawClient leaves(agent->port());
    EXPECT_EQ(leaves.handshake(stranger, componentKey.publicKey), "error: " + refused);
    EXPECT_TRUE(leaves.lastRefusal.again);
    EXPECT_TRUE(leaves.lastRefusal.certificatesTaken);
    RawClient mends(agent->port());
    EXPECT_EQ(mends.handshake(stranger, componentKey.publicKey), "error: " + refused);
    ASSERT_TRUE(mends.lastRefusal.again);
    ASSERT_EQ(mends.handshake(stranger, componentKey.publicKey, frame), kAuthNoise);
    EXPECT_EQ(resultOf(mends.call("getName")), "fake");
    EXPECT_EQ(
        auditsWith("audit: handshake refused"),
        (std::vector<std::string>{"audit: handshake refused " + from(leaves) + ": " + refused,
                                  "audit: handshake refused " + from(mends) + ": " + refused}));
}

TEST_F(KeyedAgentTest, AReloadOfABrokenFileKeepsThePreviousList) {
    auto ann = keyedClient(admin);
    writeClients(clientsLines() + "root zelto-x25519 " + keyToBase64(stranger.publicKey) + " x\n");
    EXPECT_FALSE(agent->reloadClients());
    std::remove(clientsFile.c_str());
    EXPECT_FALSE(agent->reloadClients());
    const std::vector<std::string> lines = auditsWith("audit: clients file");
    ASSERT_EQ(lines.size(), 2u);
    const std::string keeping =
        "audit: clients file " + clientsFile + " not reloaded, keeping the previous 2 clients: ";
    EXPECT_EQ(lines[0], keeping + "clients file " + clientsFile +
                            ": line 4: unknown role 'root' (monitor or admin)");
    EXPECT_EQ(lines[1].rfind(keeping + "clients file " + clientsFile + ": ", 0), 0u) << lines[1];
    // The clients of the previous list are served, those already connected and new ones.
    EXPECT_EQ(resultOf(ann->call("getName")), "fake");
    EXPECT_EQ(resultOf(keyedClient(admin)->call("getName")), "fake");
    RawClient c(agent->port());
    EXPECT_EQ(
        c.handshake(stranger, componentKey.publicKey).rfind("error: authentication failed", 0), 0u);
}

// With keys, the displaced connections past the handshake are told so sealed.
TEST_F(KeyedAgentTest, ANewcomerTakesTheSlotOfTheConnectionIdleLongest) {
    newcomersTakeTheSlotOfTheConnectionIdleLongest(keyedOptions(),
                                                   [this] { return keyedClient(monitor); });
}

TEST_F(KeyedAgentTest, RefusedHandshakesAreAuditedAtMostTwentyAMinute) {
    for (int i = 0; i < 25; ++i) {
        RawClient c(agent->port());
        ASSERT_EQ(c.handshake(stranger, componentKey.publicKey).rfind("error: ", 0), 0u);
    }
    ASSERT_TRUE(eventually([&] { return agent->stats().protocolErrors == 25; }));
    EXPECT_EQ(auditsWith("handshake refused").size(), RefusalLog::kMaxLines);
}

// docs/management-protocol.md's "A session in messages": the worked example's keys, the requests
// and answers after the handshake, and the audit trail of its admin session.
struct DocumentedSession {
    std::string clientPrivate, componentPrivate, clientsLine;
    std::vector<Json> firstFlight;  // the requests inside message 1
    std::vector<Json> requests;     // the client's, after its hello
    std::vector<Json> answers;      // the component's, after its welcome
    std::vector<std::string> audit;
};

DocumentedSession documentedSession() {
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/management-protocol.md");
    EXPECT_TRUE(in) << "cannot read docs/management-protocol.md under " << ZL_SOURCE_DIR;
    const std::regex value(
        "(client's static private|component's static private|clients file line) +(.+)");
    DocumentedSession d;
    bool inSession = false, helloSeen = false, welcomeSeen = false;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, value)) {
            const std::string name = m[1].str();
            (name == "clients file line"         ? d.clientsLine
             : name == "client's static private" ? d.clientPrivate
                                                 : d.componentPrivate) = m[2].str();
        }
        if (line.rfind("## ", 0) == 0) inSession = line == "## A session in messages";
        if (!inSession) continue;
        if (line.rfind("audit: ", 0) == 0) {
            d.audit.push_back(line);
        } else if (line.rfind("    {", 0) == 0) {
            d.firstFlight.push_back(Json::parse(line.substr(4)));
        } else if (line.rfind("C {", 0) == 0) {
            if (helloSeen) d.requests.push_back(Json::parse(line.substr(2)));
            helloSeen = true;
        } else if (line.rfind("S {", 0) == 0) {
            if (welcomeSeen) d.answers.push_back(Json::parse(line.substr(2)));
            welcomeSeen = true;
        }
    }
    return d;
}

// The component of the document's session: zlsample's answers to what the session asks.
class SampleLikeHandler : public FakeHandler {
  public:
    std::string getName() override { return "zlsample"; }
    InfoEntries getInfo(const std::string& category) override {
        if (category != "build") throw std::runtime_error("unknown info category: " + category);
        return {{"compiler", "gcc 12"}};
    }
    std::string doRequest(const std::string& type, const std::vector<std::string>&,
                          const std::string&) override {
        throw std::runtime_error("unknown request type: " + type);
    }
    bool disconnectSender(ComponentIDTuple id, const std::string&) override {
        return id.firstId == 12 && id.secondId == 34;
    }
};

// The session the document shows, played against the agent with the document's keys: the
// answers are the document's, and so are the lines of the audit trail (the client's port
// aside). A monitor sending the same is refused what the admin's trail shows, and only that.
TEST_F(KeyedAgentTest, TheDocumentsSessionIsWhatTheAgentAnswersAndAudits) {
    const DocumentedSession doc = documentedSession();
    ASSERT_EQ(doc.firstFlight.size(), 1u);
    ASSERT_FALSE(doc.requests.empty());
    ASSERT_EQ(doc.answers.size(), doc.firstFlight.size() + doc.requests.size());
    ASSERT_FALSE(doc.audit.empty());
    noise::Key clientPrivate{}, componentPrivate{};
    ASSERT_TRUE(fromHex(doc.clientPrivate, clientPrivate)) << doc.clientPrivate;
    ASSERT_TRUE(fromHex(doc.componentPrivate, componentPrivate)) << doc.componentPrivate;
    const noise::KeyPair client = noise::KeyPair::fromPrivateKey(clientPrivate);
    const noise::KeyPair component = noise::KeyPair::fromPrivateKey(componentPrivate);
    const std::string exampleKey = dir.file("example");
    writeKeyPairFiles(exampleKey, component, "example");
    writeClients(doc.clientsLine + "\nmonitor zelto-x25519 " + keyToBase64(monitor.publicKey) +
                 " mon\n");
    AgentOptions o = keyedOptions();
    o.keyFile = exampleKey;
    SampleLikeHandler sample;
    Agent example(o, sample);

    // The answers of one client, and its port.
    const auto play = [&](const noise::KeyPair& key, std::vector<Json>& answers) {
        RawClient c(example.port());
        EXPECT_EQ(c.handshake(key, component.publicKey, testing::firstFlight(doc.firstFlight)),
                  kAuthNoise);
        Json m;
        for (std::size_t i = 0; i < doc.firstFlight.size(); ++i) {
            EXPECT_EQ(c.receive(m), Got::kMessage);
            answers.push_back(m);
        }
        for (const Json& request : doc.requests) {
            c.send(request);
            EXPECT_EQ(c.receive(m), Got::kMessage);
            answers.push_back(m);
        }
        return std::to_string(c.localPort());
    };
    std::vector<Json> monitorAnswers;
    const std::string monitorPort = play(monitor, monitorAnswers);
    const std::size_t monitorLines = audits().size();
    std::vector<Json> adminAnswers;
    const std::string adminPort = play(client, adminAnswers);
    EXPECT_EQ(adminAnswers, doc.answers);

    std::vector<std::string> adminTrail;
    for (std::string line : doc.audit) {
        const std::string documented = "from 127.0.0.1:40000: ";
        const std::size_t at = line.find(documented);
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos)
            line.replace(at, documented.size(), "from 127.0.0.1:" + adminPort + ": ");
        adminTrail.push_back(line);
    }
    const std::vector<std::string> lines = audits();
    ASSERT_GE(lines.size(), monitorLines);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<long>(monitorLines), lines.end()),
        adminTrail);

    // The requests the admin's trail names are the ones refused to the monitor.
    std::vector<std::string> monitorTrail;
    for (std::size_t i = 0; i < doc.requests.size(); ++i) {
        const Json& request = doc.requests[i];
        const Json& admins = doc.answers[doc.firstFlight.size() + i];
        std::string label = request.at("op");
        if (label == "doRequest")
            label += " " + request.at("args").at("requestType").get<std::string>();
        const std::string named = ": " + label + " " + request.at("args").dump() + ": ";
        const bool audited =
            std::any_of(doc.audit.begin(), doc.audit.end(),
                        [&](const std::string& l) { return l.find(named) != std::string::npos; });
        const Json& got = monitorAnswers[doc.firstFlight.size() + i];
        SCOPED_TRACE(request.dump());
        if (!audited) {
            EXPECT_EQ(got, admins);
            continue;
        }
        EXPECT_EQ(errorOf(got),
                  "permission denied: " + label +
                      " needs the admin role, and client \"mon\" has the monitor role");
        std::string refusal = "audit: " + who(monitor, "mon", "monitor");
        refusal += " from 127.0.0.1:" + monitorPort;
        refusal += named + "refused: needs the admin role";
        monitorTrail.push_back(refusal);
    }
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(monitorLines)),
        monitorTrail);
    example.stop();
}

// A device captured with component A's key files and clients file: none of it opens component
// B, and A cannot pose as B to a client that pinned B's key.
TEST_F(KeyedAgentTest, ACapturedComponentsFilesGiveNoAccessToAnother) {
    // B: another key pair and a clients file of its own, listing none of A's.
    const noise::KeyPair bKey = noise::KeyPair::generate();
    const noise::KeyPair bAdmin = noise::KeyPair::generate();
    const std::string bKeyFile = dir.file("b"), bClients = dir.file("b-clients");
    writeKeyPairFiles(bKeyFile, bKey, "b");
    zltest::writeFile(bClients, "admin zelto-x25519 " + keyToBase64(bAdmin.publicKey) + " bob\n");
    AgentOptions o = quickOptions();
    o.keyFile = bKeyFile;
    o.clientsFile = bClients;
    FakeHandler bHandler;
    Agent b(o, bHandler);
    // A's clients, and A's own key pair, are strangers to B.
    for (const noise::KeyPair* captured : {&admin, &monitor, &componentKey}) {
        RawClient c(b.port());
        EXPECT_EQ(c.handshake(*captured, bKey.publicKey),
                  "error: authentication failed: the client key " +
                      fingerprint(captured->publicKey) + " is not accepted here");
    }
    // A client of B that finds A where B should be: A cannot open a hello made for B's key,
    // and the key it names is not the one the client pinned.
    RawClient pinnedToB(agent->port());
    EXPECT_EQ(pinnedToB.handshake(bAdmin, bKey.publicKey),
              "error: authentication failed: the handshake was not made for this component's key");
    EXPECT_NE(pinnedToB.lastRefusal.componentKey, bKey.publicKey);
    // B serves its own client.
    RawClient bob(b.port());
    ASSERT_EQ(bob.handshake(bAdmin, bKey.publicKey), kAuthNoise);
    EXPECT_EQ(resultOf(bob.call("getName")), "fake");
}

TEST(AgentStartTest, RefusesUnsafeOrImpossibleSettingsWithAClearMessage) {
    zltest::TempDir dir;
    const std::string key = dir.file("key"), openKey = dir.file("open-key");
    writeKeyPairFiles(key, noise::KeyPair::generate(), "c");
    writeKeyPairFiles(openKey, noise::KeyPair::generate(), "c");
    chmod(openKey.c_str(), 0644);
    const std::string clients = dir.file("clients"), badClients = dir.file("bad-clients");
    zltest::writeFile(clients, "admin zelto-x25519 " +
                                   keyToBase64(noise::KeyPair::generate().publicKey) + " ann\n");
    zltest::writeFile(badClients, "\nadmin zelto-x25519 notakey ann\n");
    struct Case {
        const char* what;
        std::string address;
        std::string keyFile;
        std::string clientsFile;
        std::string expected;  // start of the message
    };
    const Case cases[] = {
        {"any address without key", "0.0.0.0", "", "",
         "refusing to listen on 0.0.0.0 without a key: anyone who can reach that address could "
         "command the component; give a key file and a clients file, or listen on a loopback "
         "address"},
        {"IPv6 any address without key", "::", "", "", "refusing to listen on :: without a key"},
        {"a name instead of an address", "localhost", "", "",
         "cannot listen on 'localhost': not a numeric IPv4 or IPv6 address"},
        {"key file others can read", "127.0.0.1", openKey, clients,
         "key file " + openKey + ": permissions 0644"},
        {"missing key file", "127.0.0.1", dir.file("none"), clients,
         "key file " + dir.file("none")},
        {"a key without a clients file", "0.0.0.0", key, "",
         "the key file " + key +
             " needs a clients file: without one the component would accept no client"},
        {"a clients file without a key", "127.0.0.1", "", clients,
         "the clients file " + clients +
             " needs a key file: clients know the component by its key"},
        {"a malformed clients file", "127.0.0.1", key, badClients,
         "clients file " + badClients + ": line 2: "},
        {"a missing clients file", "127.0.0.1", key, dir.file("no-clients"),
         "clients file " + dir.file("no-clients") + ": "},
        {"a public key file as the key file", "127.0.0.1", key + ".pub", clients,
         "key file " + key + ".pub: "},
        {"not an address", "127.0.0.300", "", "", "cannot listen on '127.0.0.300'"},
    };
    FakeHandler handler;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        AgentOptions o;
        o.port = 0;
        o.address = test.address;
        o.keyFile = test.keyFile;
        o.clientsFile = test.clientsFile;
        try {
            Agent agent(o, handler);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(test.expected, 0), 0u) << e.what();
        }
    }
    // With both, any address will do.
    AgentOptions o;
    o.port = 0;
    o.address = "0.0.0.0";
    o.keyFile = key;
    o.clientsFile = clients;
    Agent keyed(o, handler);
    EXPECT_TRUE(keyed.keyed());
}

TEST(AgentStartTest, ListensOnIpv6LoopbackAndRefusesATakenPort) {
    FakeHandler handler;
    AgentOptions o;
    o.port = 0;
    o.address = "::1";
    std::unique_ptr<Agent> v6;
    try {
        v6 = std::make_unique<Agent>(o, handler);
    } catch (const std::runtime_error& e) {
        // A machine without IPv6 loopback skips the rest as well, including the check for a taken
        // port.
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    // The port reported is the one the kernel assigned, not the 0 in the options.
    EXPECT_NE(v6->port(), 0);
    o.address = "127.0.0.1";
    Agent v4(o, handler);
    // v4 is still listening on this address and port, so the second agent must fail with the
    // system's reason in its message.
    o.port = v4.port();
    try {
        Agent again(o, handler);
        ADD_FAILURE() << "listened twice on one port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + std::to_string(o.port) +
                                             ": Address already in use");
    }
}

TEST(AgentStopTest, DeliversTheAnswerUnderWayThenClosesAndJoinsItsThreads) {
    int threadsBefore = countThreads();
    FakeHandler handler;
    AgentOptions o;
    o.port = 0;
    auto agent = std::make_unique<Agent>(o, handler);
    // One thread beyond the workers, so five with the default of four.
    EXPECT_EQ(countThreads(), threadsBefore + 1 + o.workerThreads);
    RawClient working(agent->port());
    ASSERT_EQ(working.handshake(), kAuthNone);
    // A second client with nothing under way: stop() has to close it too, without an answer to
    // wait for.
    RawClient waiting(agent->port());
    ASSERT_EQ(waiting.handshake(), kAuthNone);
    working.send(makeRequest(1, "doRequest", requestArgs("sleep", {"300"}, "")));
    // stop() must find the operation running. If it came earlier, the request might not have been
    // read yet and no answer would be due.
    ASSERT_TRUE(eventually([&] { return handler.sleeping == 1; }));
    uint16_t port = agent->port();
    // The sleep of 300 ms fits within the default drain time of two seconds. stop() returns before
    // the client reads anything, so the answer then waits in the client's socket.
    agent->stop();
    Json m;
    ASSERT_EQ(working.receive(m), Got::kMessage);
    EXPECT_EQ(resultOf(m), "slept");
    EXPECT_TRUE(working.closedWithin(5000));
    EXPECT_TRUE(waiting.closedWithin(5000));
    // Under an emulator the task of a joined thread may go a moment after the join.
    EXPECT_TRUE(eventually([&] { return countThreads() == threadsBefore; }))
        << countThreads() << " threads, " << threadsBefore << " before";
    // Nothing listens on the port any more. The number was copied before stop() for this check.
    EXPECT_FALSE(RawClient(port).connected());
    // The destructor stops the agent again, after its threads have already been joined.
    agent.reset();  // a second stop is harmless
}

// One flooding connection from `source` (an address of 127/8, all of it loopback): sends
// `bytes`, waits at most 2 s for the agent's first answer, and closes. Returns that answer's
// type, or "closed" / "timeout".
std::string floodOnce(uint16_t port, const std::string& source, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no socket";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string type = "closed";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return "cannot connect";
    }
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)ignored;
    FrameDecoder decoder;
    char buf[4096];
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0) type = "timeout";
            break;
        }
        decoder.feed(buf, static_cast<std::size_t>(n));
        Json m;
        if (decoder.next(m) == FrameDecoder::Status::kMessage) {
            type = m.value("type", "?");
            break;
        }
    }
    ::close(fd);
    return type;
}

// What a flood sends: prepared before it starts, so that the test computes no X25519 during it.
struct FloodKind {
    const char* what;
    std::string bytes;
};

class FloodTest : public KeyedAgentTest {
  protected:
    std::vector<FloodKind> floodKinds(const std::string& recordedHello) {
        std::string junk(300, '\0');
        randomBytes(&junk[0], junk.size());
        std::string randomNoise(150, '\0');
        randomBytes(&randomNoise[0], randomNoise.size());
        Hello unlisted{{3, 4}, std::string()};
        noise::Handshake own(noise::Handshake::Role::kInitiator, handshakePrologue({3, 4}),
                             stranger, componentKey.publicKey, noise::KeyPair::generate());
        own.writeMessage("", unlisted.noise);
        return {
            {"random bytes", encodeFrame(makeHello(Hello{{3, 4}, randomNoise})) + junk},
            {"a replayed message 1 of a listed client", recordedHello},
            {"a genuine message 1 from a key not listed", encodeFrame(makeHello(unlisted))},
        };
    }
    // `count` connections of `kind`, from 127.0.0.1 alone or from 127.0.0.2 on (`many`): how
    // many got each answer.
    std::map<std::string, int> flood(const FloodKind& kind, int count, bool many) {
        std::map<std::string, int> answers;
        for (int i = 0; i < count; ++i) {
            const std::string source =
                many ? "127.0.0." + std::to_string(2 + i % 200) : std::string("127.0.0.1");
            ++answers[floodOnce(agent->port(), source, kind.bytes)];
        }
        return answers;
    }
    // A listed client's keyed handshake: its result, and whether it took under 1 s.
    std::string operatorHandshake(std::vector<uint32_t> versions, int* challenges = nullptr) {
        const auto started = Clock::now();
        RawClient c(agent->port());
        c.versions = std::move(versions);
        std::string auth = c.handshake(admin, componentKey.publicKey);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << auth;
        if (challenges != nullptr) *challenges = c.challengesAnswered;
        return auth;
    }
};

// Beyond the budget (made tiny here: the first handshake spends it for many seconds) not one
// X25519 is computed for a flood of any kind, from one address or from many; a listed client
// still gets in at once, through the challenge, and one of version 3 is told to come back.
TEST_F(FloodTest, BeyondTheBudgetAFloodCostsNoX25519AndAListedClientProvesItsWayIn) {
    agent->stop();
    AgentOptions o = keyedOptions();
    o.handshakeBudget.overallShare = 0.00001;
    o.handshakeBudget.perAddressShare = 0.00001;
    start(o);
    RawClient first(agent->port());
    ASSERT_EQ(first.handshake(admin, componentKey.publicKey), kAuthNoise);
    const int count = scaled(100, 25);
    for (const FloodKind& kind : floodKinds(first.lastHello)) {
        for (bool many : {false, true}) {
            SCOPED_TRACE(std::string(kind.what) + (many ? ", from many addresses" : ""));
            const uint64_t x25519 = noise::x25519Operations();
            std::map<std::string, int> answers = flood(kind, count, many);
            EXPECT_EQ(noise::x25519Operations() - x25519, 0u);
            // Each is answered, and none welcomed: a challenge (they offer version 4) or, for
            // the bytes that are no hello, an error.
            EXPECT_EQ(answers["challenge"] + answers["error"], count);
        }
    }
    int challenges = 0;
    EXPECT_EQ(operatorHandshake({3, 4}, &challenges), kAuthNoise);
    EXPECT_EQ(challenges, 1);
    RawClient old(agent->port());
    old.versions = {3};
    EXPECT_EQ(old.handshake(admin, componentKey.publicKey), std::string("error: ") + kBusyText);
    EXPECT_GT(agent->stats().shed, 0u);
}

// With the budget as shipped, under a flood of genuine hellos from unlisted keys from one
// address and from many: what the agent computes stays within its share of the time, measured
// in X25519 operations timed here, and listed clients get in within 1 s each, with or without
// a challenge.
TEST_F(FloodTest, UnderAFloodTheAgentSpendsItsShareAndListedClientsGetIn) {
    std::vector<FloodKind> kinds = floodKinds("");
    const FloodKind genuine = kinds.back();
    // One X25519 here, now, on this machine (qemu-arm included).
    noise::Key a = noise::KeyPair::generate().privateKey, shared;
    const noise::Key b = noise::KeyPair::generate().publicKey;
    const auto timed = HandshakeGate::threadCpu();
    for (int i = 0; i < 50; ++i) {
        noise::x25519(a, b, shared);
        a[0] = shared[0];
    }
    const double x25519Seconds =
        std::chrono::duration<double>(HandshakeGate::threadCpu() - timed).count() / 50;

    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        for (int round = 0; !stop && round < 100000; ++round) flood(genuine, 20, round % 2 == 1);
    });
    // The flood under way, then measured for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = Clock::now();
    const uint64_t x25519 = noise::x25519Operations();
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled(1000, 2000)));
    const uint64_t spent = noise::x25519Operations() - x25519;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // The budget's share of the time and its one window ahead, twice over for the noise of a
    // shared machine; without the budget the flood takes a whole core.
    const double allowed = 2 * (0.05 * elapsed + 0.05) / x25519Seconds;
    EXPECT_LE(static_cast<double>(spent), allowed)
        << spent << " X25519 in " << elapsed << " s at " << x25519Seconds * 1e6 << " us each";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(operatorHandshake({3, 4}), kAuthNoise);
    stop = true;
    attacker.join();
    // The flood was served all along: its hellos were refused, one by one.
    EXPECT_GT(agent->stats().protocolErrors, 20u);
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
