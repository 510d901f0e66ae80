// The client library against a scripted fake component: connection failures, time limits,
// broken answers, errors, authentication, and every operation's encoding.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "closed_port.h"
#include "fake_component.h"
#include "management_connection.h"
#include "process.h"
#include "test_certificate.h"
#include "zlclient.h"
#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"
#include "zlidentity/identity_file.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {
namespace {

using generic_component::connectToGenericComponent;
using generic_component::connectToGenericComponentWithTimeout;
using generic_component::disconnectFromGenericComponent;
using generic_component::GenericComponentCall;
using generic_component::GenericComponentManagement;
using generic_component::GenericComponentManagementException;

// Sets (or with nullopt removes) an environment variable for the life of the object.
class ScopedEnv {
  public:
    // The old value is saved first and put back by the destructor, so objects of this class nest
    // as long as they are destroyed in reverse order of construction. An empty string counts as a
    // value and leaves the variable set but empty, while nullopt removes it.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The text is copied into a std::string because the storage getenv points at may be
        // overwritten or dropped by the setenv or unsetenv that follows.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was unset before is removed again rather than set to an empty text, since
    // the two states can mean different things to the code that reads them.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // nullopt records that the variable was not set at all, as distinct from set and empty.
    std::optional<std::string> old_;
};

// As the deleter of a unique_ptr it runs when a test drops or resets its connection. unique_ptr
// skips the deleter for a null pointer, so a connect that returned null needs no special handling.
struct Closer {
    void operator()(GenericComponentManagement* c) const { disconnectFromGenericComponent(c); }
};
using Connection = std::unique_ptr<GenericComponentManagement, Closer>;

// The message of the exception `action` throws, or "(no exception)".
std::string failure(const std::function<void()>& action) {
    // Only the library's own exception type is turned into text. Anything else passes through and
    // makes gtest fail the test, so an unexpected kind of exception cannot be mistaken for a wrong
    // message.
    try {
        action();
    } catch (const GenericComponentManagementException& e) {
        // The return type makes a copy of the text, which is needed because what() points into an
        // exception that is gone after the handler.
        return e.what();
    }
    // This text doubles as an expected value: tests that want a call to succeed compare the result
    // with it.
    return "(no exception)";
}

// Gives the host:port form that the library's messages use. It fits only fakes on the IPv4
// loopback; one listening on ::1 is shown in brackets and has to be spelled out by the test.
std::string at(const FakeComponent& fake) {
    return "127.0.0.1:" + std::to_string(fake.port());
}

// getName on `c` fails with the timeout of a 1 s response limit, after that second and before
// `most` has passed.
void expectOneSecondTimeout(const Connection& c, const FakeComponent& fake,
                            std::chrono::milliseconds most) {
    // The steady clock does not jump when the system time is set, so the measured span is the real
    // wait.
    const auto start = std::chrono::steady_clock::now();
    // The "1 s" in the text comes from ZL_MANAGEMENT_TIMEOUT, so the calling test has to set that
    // to 1 before it connects.
    EXPECT_EQ(failure([&] { c->getName(); }),
              "timed out after 1 s waiting for the component at " + at(fake) + " to answer");
    // Taken after the call has thrown, so the span covers the request and the whole wait for its
    // answer.
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound sits 50 ms under the second, so a wait that ends a little early through rounding
    // still passes, while one that ends at once does not.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, most);
}

// Uses the connect variant that throws with a message instead of returning null, so a test that
// expects a failure wraps this call in failure(). The limit `ms` is separate from the response
// limit, which the environment sets.
Connection connect(const FakeComponent& fake, unsigned ms = 5000) {
    return Connection(connectToGenericComponentWithTimeout("127.0.0.1", fake.port(), ms));
}

// A batch connect, announcing `calls`.
Connection connectWith(const FakeComponent& fake, const std::vector<GenericComponentCall>& calls,
                       unsigned ms = 5000) {
    // The later calls on the connection are made in the order of `calls` with the same arguments,
    // which is how the tests see them take the announced answers.
    return Connection(connectToGenericComponentWithTimeout("127.0.0.1", fake.port(), ms, calls));
}

// A script that completes the plain handshake, then answers each request with `answer(request)`
// until the client leaves.
FakeComponent::Script answering(std::function<Json(const Request&)> answer) {
    // The answer function moves into the script and runs while the fake serves a client. Whatever
    // it captures by reference must outlive the fake, which is why the tests declare such
    // variables before the FakeComponent: locals are destroyed in reverse order.
    return [answer = std::move(answer)](FakePeer& peer) {
        // Without a completed handshake there is no request to read, so the script ends.
        if (!welcome(peer)) return;
        for (;;) {
            Request request;
            std::string error;
            // A client that has left yields a message that does not parse as a request, and that
            // is what ends the loop. A malformed request ends it the same way, which the test then
            // sees as a missing answer.
            if (!parseRequest(peer.receive(), request, error)) return;
            peer.send(answer(request));
        }
    };
}

// Puts every test on a known environment, whatever the shell that started the run had set. The
// members are constructed before the test body and restored after it, so a ScopedEnv inside a test
// overrides them for its own scope only.
class ClientTest : public testing::Test {
  protected:
    // No key and the default limit unless a test says otherwise.
    ScopedEnv noKey_{"ZL_MANAGEMENT_KEY_FILE", std::nullopt};
    // Tests of the time limit set their own value on top of this and are undone first, so the
    // order of restoring stays correct.
    ScopedEnv defaultLimit_{"ZL_MANAGEMENT_TIMEOUT", std::nullopt};
};

// Shows the contract of the two connect functions side by side: the plain one reports a refused
// port as a null pointer, the one with a timeout throws a message naming the address.
TEST_F(ClientTest, RefusedPortGivesNullOrNamesHostAndPort) {
    // The object stays in scope for the whole test because both attempts use its port.
    const zltest::ClosedPort closed;
    const int port = closed.port();
    EXPECT_EQ(connectToGenericComponent("127.0.0.1", static_cast<unsigned short>(port)), nullptr);
    // The returned pointer is dropped on purpose: the call is expected to throw, and a connection
    // would show up as "(no exception)".
    EXPECT_EQ(failure([&] {
                  connectToGenericComponentWithTimeout("127.0.0.1",
                                                       static_cast<unsigned short>(port), 2000);
              }),
              "connection refused by 127.0.0.1:" + std::to_string(port));
}

// The top-level name "invalid" is reserved and does not resolve, so the test does not depend on
// which names the network knows.
TEST_F(ClientTest, UnknownHostGivesNullAndALimitedWait) {
    EXPECT_EQ(connectToGenericComponent("no-such-host.invalid", 15903), nullptr);
    const auto start = std::chrono::steady_clock::now();
    // The exact words after the prefix come from the resolver and differ between systems, so only
    // the part before them is compared.
    const std::string text =
        failure([] { connectToGenericComponentWithTimeout("no-such-host.invalid", 15903, 1000); });
    // The limit is 1 s and the bound 3 s: enough room for a busy machine, yet too little for a
    // resolver that runs through its own retries unchecked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Without a reachable name server the lookup itself runs into the limit.
    EXPECT_TRUE(text.rfind("cannot resolve host name \"no-such-host.invalid\": ", 0) == 0 ||
                text == "timed out after 1 s connecting to no-such-host.invalid:15903")
        << text;
}

// Uses a name other than localhost, so that the lookup takes the ordinary path. Whether the
// machine can resolve its own name depends on its setup, hence the two skips before the connect.
TEST_F(ClientTest, HostNameIsResolvedWithinTheLimit) {
    // This host's own name goes through the name service, where it knows the name.
    char name[256] = {};
    // The size passed is one less than the buffer, which was filled with zeros, so the name stays
    // terminated even when it is cut to fit.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    // Restricting the family to IPv4 lets the result be read as a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A host that does not know its own name says nothing about the client, so the test is skipped
    // rather than failed.
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0)
        GTEST_SKIP() << "cannot resolve " << name;
    // Read before the list is freed, since the address lives inside it. s_addr is in network byte
    // order, so the constant is converted before the comparison.
    const bool loopback = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr ==
                          htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    if (!loopback) GTEST_SKIP() << name << " is not the IPv4 loopback here";
    FakeComponent fake(answering([](const Request& r) { return makeResult(r.id, "fake"); }));
    Connection c(connectToGenericComponentWithTimeout(name, fake.port(), 5000));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "fake");
}

// Covers the spellings of localhost and the order of the two families: the IPv4 loopback is tried
// first, and the IPv6 one is reached when that refuses.
TEST_F(ClientTest, LocalhostIsTheLoopbackInEitherFamily) {
    // The last argument lets the fake serve three connections, one for each spelling in the loop
    // below.
    FakeComponent four(answering([](const Request& r) { return makeResult(r.id, "four"); }),
                       "127.0.0.1", 3);
    // Host names ignore case, and a trailing dot only marks the name as complete, so the three
    // forms must lead to the same component.
    for (const char* host : {"localhost", "LocalHost", "localhost."}) {
        Connection c(connectToGenericComponentWithTimeout(host, four.port(), 5000));
        ASSERT_NE(c, nullptr) << host;
        EXPECT_STREQ(c->getName(), "four");
    }
    // A component listening on the IPv6 loopback only is found after the IPv4 one refuses.
    FakeComponent six(answering([](const Request& r) { return makeResult(r.id, "six"); }), "::1");
    // Machines without IPv6 skip here, after the IPv4 part has already been checked.
    if (!six.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    Connection c(connectToGenericComponentWithTimeout("localhost", six.port(), 5000));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "six");
    const zltest::ClosedPort closed;
    const int port = closed.port();
    // With nothing listening in either family, the message names the host as the caller wrote it
    // and not the addresses that were tried.
    EXPECT_EQ(failure([&] {
                  connectToGenericComponentWithTimeout("localhost",
                                                       static_cast<unsigned short>(port), 2000);
              }),
              "connection refused by localhost:" + std::to_string(port));
}

// The address is passed without brackets, but messages add them, so that the colons of the address
// cannot be confused with the one before the port.
TEST_F(ClientTest, Ipv6Loopback) {
    FakeComponent fake(answering([](const Request& r) { return makeResult(r.id, "six"); }), "::1");
    // Binding to ::1 fails where IPv6 is off, and the fake reports that instead of failing the
    // test.
    if (!fake.listening()) GTEST_SKIP() << "no IPv6 loopback here";
    Connection c(connectToGenericComponent("::1", fake.port()));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "six");
    const zltest::ClosedPort closed;
    const int port = closed.port();
    EXPECT_EQ(failure([&] {
                  connectToGenericComponentWithTimeout("::1", static_cast<unsigned short>(port),
                                                       2000);
              }),
              "connection refused by [::1]:" + std::to_string(port));
}

// Covers the stage before any handshake: the limit must end a TCP connect that gets neither an
// acceptance nor a refusal.
TEST_F(ClientTest, ConnectWithoutAnswerTimesOutWithinTheLimit) {
    // A listener whose accept queue is full drops further connection requests, as a host
    // behind a firewall does: the connect itself never completes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back
    // further down.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // A backlog of 0 still lets Linux queue one completed connection. Nobody calls accept, so that
    // place stays taken once it is filled.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Writes the chosen port into `address`, which the fillers and the tested connect then use.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<int> fillers;
    // One connection fills the queue; the others make sure it is full even if the kernel admits
    // more than the backlog suggests.
    for (int i = 0; i < 3; ++i) {
        // The sockets are non-blocking so that connect returns at once. A blocking one would hang
        // here on the very condition the test sets up.
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // NOLINTNEXTLINE(bugprone-unused-return-value): done or in progress, either fills the queue
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), length);
    }
    const std::string port = std::to_string(ntohs(address.sin_port));
    const auto start = std::chrono::steady_clock::now();
    // 300 ms is shown as "0.3 s", so fractions of a second survive in the message.
    EXPECT_EQ(failure([&] {
                  connectToGenericComponentWithTimeout("127.0.0.1", ntohs(address.sin_port), 300);
              }),
              "timed out after 0.3 s connecting to 127.0.0.1:" + port);
    // Left to itself the kernel repeats the connection request for far longer than 3 s, so passing
    // this bound means the library's own limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

// The handshake succeeds and then nothing comes, so it is the response limit, not the connect
// limit, that ends the call.
TEST_F(ClientTest, SilentComponentTimesOutAfterTheResponseLimit) {
    ScopedEnv limit("ZL_MANAGEMENT_TIMEOUT", "1");
    // Waiting for the client to close keeps the socket open. If the script returned instead, the
    // client could see a closed connection rather than silence.
    FakeComponent fake([](FakePeer& peer) {
        if (welcome(peer)) peer.waitForClose();
    });
    // The connect is given 0 as its limit, so the one second that ends getName can only come from
    // ZL_MANAGEMENT_TIMEOUT.
    Connection c = connect(fake, 0);
    ASSERT_NE(c, nullptr);
    expectOneSecondTimeout(c, fake, std::chrono::seconds(4));
}

// The limit counts from the request, not from the last byte: an answer that comes a piece at a
// time, each within the limit, still ends the wait when the whole limit has passed.
TEST_F(ClientTest, AnswerTrickledPastTheLimitTimesOut) {
    ScopedEnv limit("ZL_MANAGEMENT_TIMEOUT", "1");
    FakeComponent fake([](FakePeer& peer) {
        if (!welcome(peer)) return;
        Request request;
        std::string error;
        if (!parseRequest(peer.receive(), request, error)) return;
        // The frame is built as bytes instead of being sent as a message, so that it can be cut
        // into pieces.
        const std::string answer = peer.frame(makeResult(request.id, "zlsample"));
        // Eight bytes go out every 300 ms, so after 0.9 s only 24 bytes have arrived and the
        // answer is still incomplete when the second is over. Inside this loop `at` is a byte
        // offset and hides the function of that name.
        for (std::size_t at = 0; at < answer.size(); at += 8) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            peer.sendRaw(answer.substr(at, 8));
        }
        peer.waitForClose();
    });
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    // The bound is tight for a reason. A limit that started anew with each piece would run at
    // least until 1.9 s, one second after the piece sent at 0.9 s, and that would exceed 1.5 s.
    expectOneSecondTimeout(c, fake, std::chrono::milliseconds(1500));
}

// A request that timed out may still be answered later. The client has to tell that answer from
// the one it now waits for by the request's id, and drop it without ending the connection.
TEST_F(ClientTest, LateAnswerToATimedOutRequestIsSkipped) {
    ScopedEnv limit("ZL_MANAGEMENT_TIMEOUT", "1");
    FakeComponent fake([](FakePeer& peer) {
        if (!welcome(peer)) return;
        Request first, second;
        std::string error;
        if (!parseRequest(peer.receive(), first, error)) return;
        // No answer until the second request arrives, i.e. after the client gave up.
        if (!parseRequest(peer.receive(), second, error)) return;
        // The stale answer goes first, so a client that simply took the next message would return
        // "late".
        peer.send(makeResult(first.id, "late"));
        peer.send(makeResult(second.id, "current"));
        peer.waitForClose();
    });
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(failure([&] { c->getName(); }),
              "timed out after 1 s waiting for the component at " + at(fake) + " to answer");
    // A different operation is asked the second time, and it must receive the answer carrying its
    // own id. An id that was never sent is treated differently: it ends the connection.
    EXPECT_STREQ(c->getType(), "current");
}

// A setting with a unit is rejected as a whole instead of being read as 30. The plain connect
// throws here although it returns null for a refused port, so a bad setting is not mistaken for an
// absent component. The upper bound equals seven days: 7 x 86400 = 604800.
TEST_F(ClientTest, InvalidTimeoutSettingIsReported) {
    ScopedEnv limit("ZL_MANAGEMENT_TIMEOUT", "30s");
    EXPECT_EQ(failure([] { connectToGenericComponent("127.0.0.1", 1); }),
              "ZL_MANAGEMENT_TIMEOUT must be a whole number of seconds up to 604800, not \"30s\"");
}

// One way for a component to answer badly, with the message the operator gets to read for it.
struct Broken {
    // Becomes part of the test's name, so it has to be unique and keep to letters, digits and
    // underscores.
    const char* name;
    // Runs once, after the handshake and the first request. The script ends when it returns, so
    // nothing more is sent to the client.
    std::function<void(FakePeer&, const Request&)> answer;
    const char* error;  // "@" stands for the fake's host:port
};

// Joins the environment set up by ClientTest with the parameter, so each case runs without a key
// and with the default limit.
class BrokenAnswer : public ClientTest, public testing::WithParamInterface<Broken> {};

// Every case is driven through getPID. The expected texts depend on that: some name the operation,
// and one relies on its result having to be a whole number.
TEST_P(BrokenAnswer, FailsWithAnOperatorMessage) {
    FakeComponent fake([](FakePeer& peer) {
        if (!welcome(peer)) return;
        Request request;
        std::string error;
        if (parseRequest(peer.receive(), request, error)) GetParam().answer(peer, request);
    });
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    std::string expected = GetParam().error;
    // Only the first "@" is replaced, since an expected text holds at most one address, and the
    // port is known only once the fake exists.
    const auto hole = expected.find('@');
    if (hole != std::string::npos) expected.replace(hole, 1, at(fake));
    EXPECT_EQ(failure([&] { c->getPID(); }), expected);
}

// Cases with raw bytes build their strings with an explicit length, because the frame's length
// field contains NUL bytes that would end a C string. The field is four bytes, most significant
// first: 00 20 00 00 announces 2097152 bytes, and the client refuses on that alone, as no body
// follows. In the "not_json" case the field says 3 and the three bytes "{x}" follow, 7 in all.
INSTANTIATE_TEST_SUITE_P(
    Client, BrokenAnswer,
    testing::Values(
        Broken{"closed_without_answer", [](FakePeer& p, const Request&) { p.close(); },
               "the component at @ closed the connection"},
        Broken{"closed_mid_answer",
               [](FakePeer& p, const Request& r) {
                   // Half a frame announces more bytes than ever arrive. The client has to report
                   // the closed connection and must not try to read the part it has.
                   const std::string frame = encodeFrame(makeResult(r.id, 4242));
                   p.sendRaw(frame.substr(0, frame.size() / 2));
                   p.close();
               },
               "the component at @ closed the connection"},
        Broken{"error_frame_then_close",
               [](FakePeer& p, const Request&) { p.send(makeError("shutting down")); },
               "the component at @ closed the connection: shutting down"},
        Broken{"oversized_frame",
               [](FakePeer& p, const Request&) { p.sendRaw(std::string("\x00\x20\x00\x00", 4)); },
               "bad message from the component at @: frame of 2097152 bytes exceeds the limit of "
               "1048576 bytes"},
        Broken{"not_json",
               [](FakePeer& p, const Request&) { p.sendRaw(std::string("\0\0\0\3{x}", 7)); },
               "bad message from the component at @: message is not valid JSON"},
        Broken{"wrong_result_type",
               [](FakePeer& p, const Request& r) { p.send(makeResult(r.id, "4242")); },
               "bad answer from the component at @ to getPID: expected a whole number"},
        Broken{"response_without_ok",
               [](FakePeer& p, const Request& r) {
                   // Put together by hand because the point is a response that lacks "ok".
                   p.send(Json{{"type", "response"}, {"id", r.id}, {"result", 1}});
               },
               "bad answer from the component at @: \"response\" message has no valid \"ok\" "
               "(true or false)"},
        Broken{"too_many_values",
               [](FakePeer& p, const Request& r) {
                   // The array alone holds kMaxAnswerValues elements, so the id and the other
                   // members around it take the message over the limit.
                   p.send(makeResult(r.id, Json(std::vector<Json>(kMaxAnswerValues, 1))));
               },
               "bad message from the component at @: message holds more than 32768 values"},
        Broken{"answer_to_unsent_request",
               [](FakePeer& p, const Request& r) { p.send(makeResult(r.id + 1, 1)); },
               "bad answer from the component at @: it answers a request that was not sent"}),
    [](const testing::TestParamInfo<Broken>& info) { return info.param.name; });

// An id that was never sent means the two sides no longer agree on the protocol, so the client
// gives the connection up. The fake reports through a promise whether it saw the close.
TEST_F(ClientTest, AnswerToARequestNotSentEndsTheConnection) {
    std::promise<bool> closed;
    // The future is taken before the fake exists, because the script may fulfil the promise as
    // soon as a client has come and gone.
    std::future<bool> closedSeen = closed.get_future();
    FakeComponent fake([&](FakePeer& peer) {
        // The steps are chained through `ok` instead of returning early, so that set_value is
        // reached on every path. Otherwise a failed handshake would leave the test waiting for its
        // full five seconds.
        bool ok = welcome(peer);
        Request request;
        std::string error;
        ok = ok && parseRequest(peer.receive(), request, error);
        // The client's request has some id; adding one gives an id it has not used yet.
        if (ok) peer.send(makeResult(request.id + 1, 1));
        // The wait is skipped when an earlier step failed. The promise can be fulfilled only once,
        // which fits a fake that serves a single connection here.
        closed.set_value(ok && peer.waitForClose());
    });
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    const std::string fault =
        "bad answer from the component at " + at(fake) + ": it answers a request that was not sent";
    EXPECT_EQ(failure([&] { c->getPID(); }), fault);
    // Nothing more goes to a component that broke the protocol: the next call reports the
    // same fault, and the component sees the connection closed.
    EXPECT_EQ(failure([&] { c->getName(); }), fault);
    // Waiting with a limit first turns a client that keeps the connection open into a failed test;
    // get() alone would block for as long as nothing is set.
    ASSERT_EQ(closedSeen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(closedSeen.get());
}

// An error answer belongs to one request only. Its text reaches the caller without the component's
// address or any other addition, and the next call on the same connection works.
TEST_F(ClientTest, ErrorAnswerBecomesTheMessageAndTheConnectionStaysUsable) {
    FakeComponent fake(answering([](const Request& r) {
        if (r.op == op::kDeepPing) return makeFailure(r.id, "database unreachable");
        return makeResult(r.id, "still here");
    }));
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(failure([&] { c->deepPing(); }), "database unreachable");
    EXPECT_STREQ(c->getName(), "still here");
}

// A NUL cannot travel in a C string: where the library hands a text out as one, an answer with
// a NUL fails the call, and the connection stays usable; where it hands out a std::string, the
// text comes whole.
TEST_F(ClientTest, NulInATextFailsOnlyWhereItWouldBeCutShort) {
    // The length counts 8 letters, the NUL and 6 more letters, 15 in all. Without it the
    // constructor would stop at the NUL and the test would check nothing.
    const std::string nul("zlsample\0hidden", 15);
    FakeComponent fake(answering([&](const Request& r) {
        if (r.op == op::kGetPID) return makeResult(r.id, 7);
        // Here the NUL sits deep inside the record, in a tuple's value, so the check has to look
        // at every text of the record and not just at a plain result.
        if (r.op == op::kGetInfo) {
            return makeResult(
                r.id, Json{{"category", "c"}, {"tuples", {{{"key", "k"}, {"value", nul}}}}});
        }
        return makeResult(r.id, nul);
    }));
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    const std::string bad = "bad answer from the component at " + at(fake) + " to ";
    EXPECT_EQ(failure([&] { c->getName(); }), bad + "getName: a text holds a NUL character");
    EXPECT_EQ(failure([&] { c->getCurrentDirectory(); }),
              bad + "getCurrentDirectory: a text holds a NUL character");
    EXPECT_EQ(failure([&] { c->getInfo("c", true); }),
              bad + "getInfo: a text holds a NUL character");
    // getHostname and doRequest return std::string, which carries its own length, so the text
    // arrives with the NUL in it.
    EXPECT_EQ(c->getHostname(), nul);
    EXPECT_EQ(c->doRequest("echo", {}, ""), nul);
    // Comes after the three failed calls to show that they left the connection in order.
    EXPECT_EQ(c->getPID(), 7u);
}

// Declared early because a batch test further down needs it before the place where it is defined,
// next to the tests of every operation.
Json sampleAnswer(const Request& r, std::map<std::string, Json>& seen);

// --- authentication ---------------------------------------------------------------------------

class AuthTest : public ClientTest {
  protected:
    // The known-components file is directed into the temporary folder before any test code runs,
    // so a run neither reads nor changes the one of the user who starts it. This happens in the
    // body because knownFile() needs dir_ to be constructed.
    AuthTest() { known_.emplace("ZL_KNOWN_COMPONENTS_FILE", knownFile()); }

    // Makes the client's key pair and points ZL_MANAGEMENT_KEY_FILE at its private key file,
    // with `mode`.
    void useKey(mode_t mode = 0600) {
        // Each call makes a new pair, so a test that lists or compares the client's key has to
        // call this first.
        client_ = noise::KeyPair::generate();
        const std::string path = dir_.file("id_zelto");
        writeKeyPairFiles(path, client_, "test client");
        // The mode is set after writing, so it holds whatever the umask is. A failed assertion
        // here returns from this helper only and leaves the variable unset; the calling test goes
        // on.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // Replacing the optional first destroys an earlier ScopedEnv, which restores its value,
        // and only then saves and sets anew.
        keyEnv_.emplace("ZL_MANAGEMENT_KEY_FILE", path);
    }
    // Writes the known-components file: `before` (comments, other components), then the line
    // recording `key` for the fake's address.
    void pin(const FakeComponent& fake, const noise::Key& key, const std::string& before = "") {
        zltest::writeFile(knownFile(), before + knownComponentLine("127.0.0.1", fake.port(), key));
    }
    std::string knownFile() const { return dir_.file("known_components"); }
    std::string known() const { return zltest::readFile(knownFile()); }
    // Any failure of stat counts as "not there", which is enough inside a folder the test owns.
    bool knownExists() const {
        struct stat st;
        return ::stat(knownFile().c_str(), &st) == 0;
    }

    // Declared first so that it is constructed before the members that hold paths into it and
    // destroyed after the variables pointing there have been restored.
    zltest::TempDir dir_;
    // Holds no usable pair until useKey() fills it.
    noise::KeyPair client_;
    // A new identity for each test, so no test can succeed through a key recorded by another.
    noise::KeyPair component_ = noise::KeyPair::generate();
    // Empty until useKey() is called; up to then the variable stays removed, as ClientTest left
    // it.
    std::optional<ScopedEnv> keyEnv_;
    // Optional so that a test can point the variable elsewhere, or drop it to reach the default
    // path.
    std::optional<ScopedEnv> known_;
};

// Turns recording of unknown components on for the life of the object.
class AcceptingNew {
  public:
    // The setting is global to the library, not tied to a connection. The destructor sets it to
    // false rather than to what it was, so two of these objects must not overlap.
    AcceptingNew() { generic_component::setAcceptNewComponents(true); }
    ~AcceptingNew() { generic_component::setAcceptNewComponents(false); }
};

// The class and text of the exception `action` throws.
std::pair<bool, std::string> keyFailure(const std::function<void()>& action) {
    // The key exception is tried first, so that the general handler below cannot take it and
    // report it as an ordinary failure.
    try {
        action();
    } catch (const generic_component::GenericComponentKeyException& e) {
        return {true, e.what()};
    } catch (const GenericComponentManagementException& e) {
        return {false, e.what()};
    }
    // Success gives false as well, so a test that expects it has to compare the text.
    return {false, "(no exception)"};
}

// A component holding `pair` that completes the handshake and answers every request with
// `answer` until the client leaves; `accepted` is the one client key it lets in (null: any).
FakeComponent::Script keyedAnswering(const noise::KeyPair& pair, const noise::Key* accepted,
                                     std::function<Json(const Request&)> answer) {
    // The key pair is captured by reference and `accepted` as a pointer, so both have to live as
    // long as the fake; the tests pass fixture members. The answer function is moved in and
    // belongs to the script.
    return [&pair, accepted, answer = std::move(answer)](FakePeer& peer) {
        // A client that breaks off during the handshake, for example after only learning the
        // component's key, ends the script for that connection without an answer being sent.
        if (!authenticate(peer, pair, nullptr, accepted)) return;
        for (;;) {
            Request request;
            std::string error;
            if (!parseRequest(peer.receive(), request, error)) return;
            peer.send(answer(request));
        }
    };
}

// Both directions are checked: the client compares the component's key with the pinned one, and
// the fake lets in only this client's key.
TEST_F(AuthTest, MatchingKeysConnectMutually) {
    useKey();
    // Atomic because the script sets it while the test body runs and reads it at the end.
    std::atomic<bool> clientProved{false};
    FakeComponent fake([&](FakePeer& peer) {
        // Passing the client's public key makes the fake refuse any other key, so a true result
        // proves which client connected.
        clientProved = authenticate(peer, component_, nullptr, &client_.publicKey);
        Request r;
        std::string error;
        if (clientProved && parseRequest(peer.receive(), r, error)) {
            peer.send(makeResult(r.id, "trusted"));
        }
    });
    // The pin can be written after the fake has started, because nothing reads the file before the
    // connect.
    pin(fake, component_.publicKey);
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "trusted");
    EXPECT_EQ(c->getProtocolVersion(), 4u);
    // The fake answered only after checking the client's key.
    EXPECT_TRUE(clientProved);
}

// A component of version 3 reads message 1's payload as requests only: a client holding a
// certificate does not send it to a component it knows by a pinned key, and manages it as before.
TEST_F(AuthTest, AComponentOfVersion3IsManagedByItsPinWithNoCertificateSent) {
    useKey();
    // A fixed seed gives the same authority key in each run. Nothing in this test has to accept
    // that authority, since the certificate is not supposed to be sent.
    AuthoritySeed seed{};
    seed.fill(4);
    // The certificate lies beside the private key under the same name with "-cert.pub" added, and
    // it is issued for the client's own public key.
    zltest::writeFile(
        dir_.file("id_zelto-cert.pub"),
        formatCertificateLine(signCertificate(zltest::clientCertificate(
                                                  client_.publicKey, ClientRole::kAdmin, "Ann", 3),
                                              AuthorityKeyPair::fromSeed(seed)),
                              "ann"));
    std::vector<Json> firstFlight;
    FakeComponent fake([&](FakePeer& peer) {
        // The last argument makes the fake speak version 3, and it lets in only the client's plain
        // key, so the connection must work without the certificate.
        if (!authenticate(peer, component_, nullptr, &client_.publicKey, 3)) return;
        Request r;
        std::string error;
        while (parseRequest(peer.receive(), r, error)) {
            // Written down as a request again, so the checks below can look at the operation after
            // the connection is gone.
            firstFlight.push_back(makeRequest(r.id, r.op));
            peer.send(makeResult(r.id, "old"));
        }
    });
    pin(fake, component_.publicKey);
    // Announcing a call matters here: it is what the client may place into the first message, the
    // spot where a certificate would travel too.
    Connection c3 = connectWith(fake, {GenericComponentCall(GenericComponentCall::kGetName)});
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(c3->getProtocolVersion(), 3u);
    EXPECT_STREQ(c3->getName(), "old");
    // Closing the connection makes the fake's receive fail, which ends its loop before the records
    // are examined.
    c3.reset();
    // Exactly one request arrived, so the announced getName was answered once and was not asked
    // again by the call itself.
    ASSERT_EQ(firstFlight.size(), 1u);
    EXPECT_EQ(firstFlight[0]["op"], "getName");
}

// A batch's leading queries travel in the hello and are answered behind the welcome; the
// state change behind them waits for it.
TEST_F(AuthTest, LeadingQueriesOfABatchTravelInTheHandshake) {
    useKey();
    std::vector<Json> firstFlight;
    std::vector<std::string> later;
    FakeComponent fake([&](FakePeer& peer) {
        if (!authenticate(peer, component_, nullptr, &client_.publicKey)) return;
        // Taken right after the handshake, and so limited to what came inside the client's first
        // message, before any welcome was sent.
        firstFlight = peer.firstFlight();
        std::map<std::string, Json> seen;
        for (;;) {
            Request r;
            std::string error;
            if (!parseRequest(peer.receive(), r, error)) return;
            // Operations are noted in the order they are handed out, which the last check compares
            // with the order of the batch.
            later.push_back(r.op);
            peer.send(sampleAnswer(r, seen));
        }
    });
    pin(fake, component_.publicKey);
    // The level belongs to the announced call, so the setLogLevel made later has to pass the same
    // one.
    GenericComponentCall level(GenericComponentCall::kSetLogLevel);
    level.level = generic_component::LOG_LEVEL_WARN;
    // The change sits between queries on purpose. getName and getPID come before it and may travel
    // early; getType is a query too but stands behind the change, so it has to wait.
    Connection c = connectWith(fake, {GenericComponentCall(GenericComponentCall::kGetName),
                                      GenericComponentCall(GenericComponentCall::kGetPID), level,
                                      GenericComponentCall(GenericComponentCall::kGetType)});
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "sample");
    EXPECT_EQ(c->getPID(), 4321u);
    c->setLogLevel(generic_component::LOG_LEVEL_WARN);
    EXPECT_STREQ(c->getType(), "kind");
    c.reset();
    // Two and not three: getType must not overtake the setLogLevel it was placed behind.
    ASSERT_EQ(firstFlight.size(), 2u);
    EXPECT_EQ(firstFlight[0]["op"], op::kGetName);
    EXPECT_EQ(firstFlight[1]["op"], op::kGetPID);
    // receive() hands the first flight out first: every request was answered once.
    EXPECT_EQ(later, (std::vector<std::string>{op::kGetName, op::kGetPID, op::kSetLogLevel,
                                               op::kGetType}));
}

// The opposite case to the matching keys: the component is the expected one, but it does not let
// this client in. The message has to tell the user which key was refused and what its operator
// should do.
TEST_F(AuthTest, ComponentThatDoesNotListTheClientRefusesIt) {
    useKey();
    // A valid key that belongs to nobody in the test, so that the refusal is due to the key not
    // being listed and not to a malformed one.
    const noise::Key someoneElse = noise::KeyPair::generate().publicKey;
    FakeComponent fake(
        [&](FakePeer& peer) { authenticate(peer, component_, nullptr, &someoneElse); });
    pin(fake, component_.publicKey);
    EXPECT_EQ(failure([&] { connect(fake); }),
              "the component at " + at(fake) +
                  " refused the management key: authentication failed: the client key " +
                  fingerprint(client_.publicKey) +
                  " is not accepted here. Have its operator list your public key in its clients "
                  "file (probectl --fingerprint KEYFILE prints the line)");
}

// The fake refuses right after the hello, without proving who it is. The client passes its reason
// on behind its own wording and does not claim that the keys differ.
TEST_F(AuthTest, ComponentRefusingTheHandshakeIsReported) {
    useKey();
    FakeComponent fake([](FakePeer& peer) {
        Hello hello;
        std::string error;
        // The hello is read before the error is sent, so the client gets the refusal as the answer
        // to its handshake.
        if (!parseHello(peer.receive(), hello, error)) return;
        peer.send(makeError("authentication failed: the handshake message does not authenticate"));
    });
    pin(fake, component_.publicKey);
    EXPECT_EQ(failure([&] { connect(fake); }),
              "the component at " + at(fake) +
                  " refused the management key: authentication failed: the handshake message "
                  "does not authenticate");
}

// A component that checks no key cannot be told from an impostor: refused whether it is pinned
// or met for the first time, with accept-new too.
TEST_F(AuthTest, ClientWithAKeyRefusesAComponentThatChecksNone) {
    useKey();
    AcceptingNew acceptNew;
    // The pinned case runs first with the file written, the second without it, and both must end
    // in the same text. Each pass makes a fake of its own, since the connection of the former one
    // is used up.
    for (const bool pinned : {true, false}) {
        FakeComponent fake([](FakePeer& peer) { welcome(peer); });
        if (pinned) pin(fake, component_.publicKey);
        EXPECT_EQ(failure([&] { connect(fake); }),
                  "the component at " + at(fake) +
                      " does not check the management key; refusing it because "
                      "a key is in use (ZL_MANAGEMENT_KEY_FILE, else ~/.zelto/id_zelto). Give the "
                      "component a key and a clients "
                      "file, or manage it without a key by setting ZL_MANAGEMENT_KEY_FILE empty "
                      "for the run")
            << pinned;
        ::unlink(knownFile().c_str());
    }
    // The file was removed at the end of each pass. If it exists now, accept-new recorded a
    // component that proved no key.
    EXPECT_FALSE(knownExists());
}

// The key file is examined before any connection is made. That is why the plain connect throws
// here instead of returning null for a port where nobody answers.
TEST_F(AuthTest, KeyFileTheClientCannotUseIsRefusedEvenWhenNothingListens) {
    const std::string path = dir_.file("id_zelto");
    const std::string open = "cannot use the management key: key file " + path +
                             ": permissions 0644 are too open: group or others have access to "
                             "the key (chmod 600 it)";
    // Group and others may read the file with this mode, which is enough for the refusal; the
    // content is a valid key.
    useKey(0644);
    EXPECT_EQ(failure([] { connectToGenericComponent("127.0.0.1", 1); }), open);
    // A shared key of version 2 is no private key file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    zltest::writeFile(path, "correct horse\n");
    // With the mode corrected, the content is the only remaining reason for a refusal.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string text = failure([] { connectToGenericComponent("127.0.0.1", 1); });
    // rfind with position 0 tests for a prefix. The reason after the colon is left open.
    EXPECT_EQ(text.rfind("cannot use the management key: key file " + path + ": ", 0), 0u) << text;
    // The file might hold a secret of another format, so its content must not appear in a message
    // that ends up on screens and in logs.
    EXPECT_EQ(text.find("correct horse"), std::string::npos) << "the file's content is quoted";
}

// The second connection receives a welcome that was genuine for the first. It cannot match,
// because each handshake mixes in fresh keys from the client, so an earlier proof is worthless for
// a new one.
TEST_F(AuthTest, ReplayedComponentProofFromAnEarlierConnectionIsRefused) {
    useKey();
    Json recorded;
    // Counts connections across runs of the script, which is called anew for each of the two.
    int connection = 0;
    FakeComponent fake(
        [&](FakePeer& peer) {
            if (++connection == 1) {
                // The third argument keeps a copy of the welcome the fake sent, for use on the
                // next connection.
                authenticate(peer, component_, &recorded);
                peer.waitForClose();
                return;
            }
            // An impostor without the component's key replays what it said before.
            Hello hello;
            std::string error;
            if (parseHello(peer.receive(), hello, error)) peer.send(recorded);
            peer.waitForClose();
        },
        "127.0.0.1", 2);
    pin(fake, component_.publicKey);
    Connection first = connect(fake);
    ASSERT_NE(first, nullptr);
    // Ends the first connection, so that the fake gets past its wait and can take the second one.
    first.reset();
    // The text speaks of a missing proof rather than a changed key, since the replayed message
    // offers no other key to compare with the pin.
    EXPECT_EQ(failure([&] { connect(fake); }),
              "the component at " + at(fake) +
                  " could not prove it holds the management key (the keys differ, or it is not "
                  "the component expected)");
}

// --- known components ----------------------------------------------------------------------

// The refusal of a component at `shown` (host and port as the texts show them) that `file` does
// not list; `host` is what probectl's -n is given.
std::string unknownText(const std::string& shown, const std::string& host, uint16_t port,
                        const std::string& file, const noise::Key& key) {
    // Built piece by piece in the same order as the library's message. `shown` and `host` differ
    // for IPv6, where the first has brackets and the argument of -n has none.
    std::string text = "the component at " + shown + " is not in " + file + ": its key is ";
    text += fingerprint(key);
    text +=
        ". Check that fingerprint with the component's operator, then add it with \"probectl -n ";
    text += host + " -p " + std::to_string(port) + " --scan-key >> " + file;
    text += "\", or connect once with --accept-new";
    return text;
}

std::string unknownText(const FakeComponent& fake, const std::string& file, const noise::Key& key) {
    return unknownText(at(fake), "127.0.0.1", fake.port(), file, key);
}

TEST_F(AuthTest, UnknownComponentIsRefusedNamingItsKeyAndNothingIsWritten) {
    useKey();
    // Runs once without the file and once with a file that lists a different component. Both mean
    // "unknown", and neither may leave a trace on disk.
    for (const bool exists : {false, true}) {
        std::atomic<int> requests{0};
        FakeComponent fake(keyedAnswering(component_, nullptr, [&](const Request& r) {
            // Counted on the fake's side, because the client's own view could not show that a
            // request had left it.
            ++requests;
            return makeResult(r.id, "x");
        }));
        // Another component's line does not make this one known.
        const std::string other =
            "127.0.0.1:1 zelto-x25519 " + keyToBase64(noise::KeyPair::generate().publicKey) + "\n";
        // The other entry shares the host and differs only in port and key, so a lookup that
        // ignored the port would report a changed key here.
        if (exists) zltest::writeFile(knownFile(), "# lab\n" + other);
        // A call is announced so that the client has something it could send early. It must hold
        // it back until the component's key is known.
        EXPECT_EQ(keyFailure([&] {
                      connectWith(fake, {GenericComponentCall(GenericComponentCall::kGetName)});
                  }),
                  std::make_pair(true, unknownText(fake, knownFile(), component_.publicKey)));
        // The announced getName did not reach the stranger, although the fake would have let any
        // client in.
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(knownExists(), exists);
        if (exists) {
            EXPECT_EQ(known(), "# lab\n" + other);
        }
    }
}

TEST_F(AuthTest, AcceptNewRecordsTheKeyOnceAndConnectsWithIt) {
    useKey();
    AcceptingNew acceptNew;
    // The file and its folder are made where the default puts them.
    known_.reset();
    // The fixture's setting was dropped just before, and removing the variable makes the library
    // fall back to the file under HOME. The key file is named by its own variable, so moving HOME
    // does not affect it.
    ScopedEnv noKnownFile("ZL_KNOWN_COMPONENTS_FILE", std::nullopt);
    ScopedEnv home("HOME", dir_.path());
    const std::string file = dir_.file(".zelto/known_components");
    // The scan, the first connection, the second run's connection.
    FakeComponent fake(keyedAnswering(component_, nullptr,
                                      [](const Request& r) { return makeResult(r.id, "new"); }),
                       "127.0.0.1", 3);
    // Captures must come in pairs: the output is fetched before the next capture starts. The block
    // below closes the first connection, so that the second connect stands for a new run.
    testing::internal::CaptureStderr();
    {
        Connection c = connect(fake);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->getName(), "new");
    }
    const std::string notice = testing::internal::GetCapturedStderr();
    const std::string line = knownComponentLine("127.0.0.1", fake.port(), component_.publicKey);
    // The file holds exactly one line, with nothing in front of it.
    EXPECT_EQ(zltest::readFile(file), line);
    // The notice goes to the error stream, which keeps a tool's normal output free of it.
    EXPECT_EQ(notice, "Recorded the key " + fingerprint(component_.publicKey) +
                          " of the component at " + at(fake) + " in " + file + "\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions. The file may be read by
    // others, as it holds public keys only; its folder is private, because the private key has its
    // default place there as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(dir_.file(".zelto").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    testing::internal::CaptureStderr();
    {
        Connection c = connect(fake);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->getName(), "new");
    }
    // The second connect finds the entry, so it neither reports nor appends anything, and it needs
    // no scan.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(zltest::readFile(file), line);
}

// The folder of the known-components file is made when it is missing, one level only: a deeper
// path is more likely a mistyped setting than a place to create.
TEST_F(AuthTest, AcceptNewMakesOneMissingFolderAndNoMore) {
    useKey();
    AcceptingNew acceptNew;
    FakeComponent fake(keyedAnswering(component_, nullptr,
                                      [](const Request& r) { return makeResult(r.id, "new"); }),
                       "127.0.0.1", 3);  // a scan, then a scan and the connection
    // Both "a" and "a/b" are missing at this point, one folder more than the library is willing to
    // make.
    known_.emplace("ZL_KNOWN_COMPONENTS_FILE", dir_.file("a/b/known_components"));
    // The first member is false: this is a failure to write a file, not a statement about the
    // component's key, so it has the general exception class.
    EXPECT_EQ(
        keyFailure([&] { connect(fake); }),
        std::make_pair(false, "cannot record the component's key: cannot create " +
                                  dir_.file("a/b/known_components") + ": the folder " +
                                  dir_.file("a") + " does not exist (only a missing last folder, " +
                                  dir_.file("a/b") + ", is made; make " + dir_.file("a") +
                                  " first, or name a file in a folder that exists)"));
    struct stat st;
    // Not even the first folder was made, so the refusal left nothing half done.
    EXPECT_NE(::stat(dir_.file("a").c_str(), &st), 0);

    known_.emplace("ZL_KNOWN_COMPONENTS_FILE", dir_.file("a/known_components"));
    testing::internal::CaptureStderr();
    // The connection is a temporary and is closed at the end of the statement. Only the recording
    // is of interest here.
    EXPECT_NE(connect(fake), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Recorded the key " + fingerprint(component_.publicKey) + " of the component at " +
                  at(fake) + " in " + dir_.file("a/known_components") + "\n");
    ASSERT_EQ(::stat(dir_.file("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A component is looked up by the host and port as the caller gives them: host names without
// regard to case, an IPv6 address in brackets, and no resolving (localhost and 127.0.0.1 are two
// entries).
TEST_F(AuthTest, PinnedComponentIsFoundByTheAddressAsGiven) {
    useKey();
    // The address the fake listens on, the one in the file and the one the caller uses are kept
    // apart, since the test is about how the last two relate.
    struct Case {
        const char* listen;
        const char* pinnedHost;
        const char* connectTo;
        bool known;
        const char* shown;  // the address in the texts
    };
    // In the third row the caller reaches the very component that was pinned, but under another
    // name, so it counts as unknown. The second row shows that a difference in case alone does not
    // matter, although messages keep the caller's spelling.
    const Case cases[] = {
        {"127.0.0.1", "localhost", "localhost", true, "localhost"},
        {"127.0.0.1", "localhost", "LocalHost", true, "LocalHost"},
        {"127.0.0.1", "localhost", "127.0.0.1", false, "127.0.0.1"},
        {"::1", "::1", "::1", true, "[::1]"},
    };
    for (const Case& c : cases) {
        FakeComponent fake(keyedAnswering(component_, nullptr,
                                          [](const Request& r) { return makeResult(r.id, "me"); }),
                           c.listen);
        if (!fake.listening()) continue;  // no IPv6 loopback here
        zltest::writeFile(knownFile(),
                          knownComponentLine(c.pinnedHost, fake.port(), component_.publicKey));
        // A wrong answer is turned into an exception, so that a failed connect and a connection to
        // something else both show up in `text`.
        const auto [keyed, text] = keyFailure([&] {
            Connection conn(connectToGenericComponentWithTimeout(c.connectTo, fake.port(), 5000));
            if (conn == nullptr || std::string(conn->getName()) != "me") {
                throw GenericComponentManagementException("no answer");
            }
        });
        if (c.known) {
            EXPECT_EQ(text, "(no exception)") << c.connectTo;
            continue;
        }
        // The key exception is required here, as for any unknown component, and not the general
        // one.
        EXPECT_TRUE(keyed) << c.connectTo;
        EXPECT_EQ(text, unknownText(std::string(c.shown) + ":" + std::to_string(fake.port()),
                                    c.connectTo, fake.port(), knownFile(), component_.publicKey))
            << c.connectTo;
    }
}

// What an operator wrote stays as it is: the line is appended, after a line end the file lacked.
TEST_F(AuthTest, AcceptNewAppendsWithoutRewriting) {
    useKey();
    AcceptingNew acceptNew;
    // Two connections are needed: one to learn the key, one to use it after it has been recorded.
    FakeComponent fake(keyedAnswering(component_, nullptr,
                                      [](const Request& r) { return makeResult(r.id, "ok"); }),
                       "127.0.0.1", 2);
    const std::string before = "# hand-written, no line end at the end";
    zltest::writeFile(knownFile(), before);
    // Differs from the 0644 a new file gets, so the last check can tell whether the existing file
    // was kept or created anew.
    ASSERT_EQ(::chmod(knownFile().c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    Connection c = connect(fake);
    // Fetched only to end the capture and keep the notice out of the test's output.
    testing::internal::GetCapturedStderr();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(known(),
              before + "\n" + knownComponentLine("127.0.0.1", fake.port(), component_.publicKey));
    struct stat st;
    ASSERT_EQ(::stat(knownFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

std::string changedText(const FakeComponent& fake, const std::string& file, int line,
                        const noise::Key& offered, const noise::Key& recorded) {
    // The line number appears twice in the text, once for the record and once in the advice to
    // delete it. It counts every line of the file, comments and blank ones included.
    const std::string n = std::to_string(line);
    return "THE KEY OF THE COMPONENT AT " + at(fake) + " HAS CHANGED: it offers " +
           fingerprint(offered) + ", and " + file + " line " + n + " records " +
           fingerprint(recorded) +
           ".\nSomeone may be posing as the component, or its key was replaced.\nIf the change "
           "is expected, remove it with \"probectl --remove-component " +
           at(fake) + "\" (or delete line " + n + " of " + file + ") and connect again.";
}

TEST_F(AuthTest, ChangedKeyIsRefusedLoudlyAndNeverAccepted) {
    useKey();
    // A pair that no component in the test holds; its public key plays the one recorded earlier.
    const noise::KeyPair recorded = noise::KeyPair::generate();
    for (const bool acceptNew : {false, true}) {
        // An optional lets the second pass turn accept-new on. It is destroyed at the end of that
        // pass, which turns the setting off again.
        std::optional<AcceptingNew> accepting;
        if (acceptNew) accepting.emplace();
        std::atomic<int> requests{0};
        FakeComponent fake(keyedAnswering(component_, nullptr, [&](const Request& r) {
            ++requests;
            return makeResult(r.id, "x");
        }));
        pin(fake, recorded.publicKey, "# lab\n\n");
        const std::string before = known();
        EXPECT_EQ(keyFailure([&] { connect(fake); }),
                  std::make_pair(true, changedText(fake, knownFile(), 3, component_.publicKey,
                                                   recorded.publicKey)))
            << acceptNew;
        // Accept-new covers unknown components only. A contradicting entry stays as it is, so the
        // next connect is refused too.
        EXPECT_EQ(known(), before);
        EXPECT_EQ(requests, 0);
    }
}

// Someone who captured one device holds its key files and its clients file, which lists the
// client. Posing as another component the client has pinned gets it nowhere, whatever the
// impostor says, with accept-new too: no request reaches it and the file is untouched.
TEST_F(AuthTest, CapturedDeviceCannotPoseAsAnotherComponent) {
    useKey();
    AcceptingNew acceptNew;
    const std::string captured = dir_.file("captured");
    writeKeyPairFiles(captured, component_, "device 1");
    zltest::writeFile(dir_.file("captured.clients"),
                      "admin zelto-x25519 " + keyToBase64(client_.publicKey) + " ops\n");
    // Static because the impostors below are lambdas without captures that convert to plain
    // function pointers, and such a lambda can reach only variables of static storage. The value
    // is assigned separately, so it follows this run's component_ if the test is repeated in one
    // process.
    static noise::KeyPair stolen;
    stolen = readPrivateKeyFile(captured);
    const AcceptedClients clients = readAcceptedClientsFile(dir_.file("captured.clients"));
    // Confirms the starting point: the captured file does list the client, so what follows does
    // not fail merely because the impostor does not know its key.
    ASSERT_NE(clients.find(client_.publicKey), nullptr);
    static const noise::KeyPair kPinnedComponent = noise::KeyPair::generate();
    struct Case {
        const char* name;
        void (*impostor)(FakePeer& peer);
        // True when the client is expected to report a changed key, which also means the key
        // exception class. The other cases give the general class and the text below.
        bool changed;
        std::string text;  // "@" for the address; empty for the changed-key text
    };
    const Case cases[] = {
        {"names_its_own_key", [](FakePeer& p) { authenticate(p, stolen); }, true, ""},
        {"names_the_pinned_key",
         [](FakePeer& p) {
             // The hello is taken off the connection and ignored; this impostor cannot use it and
             // goes straight to an error.
             p.receive();
             // The error names the pinned component's key, which is public and so needs no
             // possession. As it equals the recorded one, no change is reported and only the
             // refusal remains.
             p.send(
                 makeError("authentication failed: the handshake was not made for this "
                           "component's key",
                           kPinnedComponent.publicKey));
         },
         false,
         "the component at @ refused the management key: authentication failed: the handshake "
         "was not made for this component's key"},
        {"welcomes_with_its_own_handshake",
         [](FakePeer& p) {
             Hello hello;
             std::string error;
             if (!parseHello(p.receive(), hello, error)) return;
             // A responder of its own: message 2 for a handshake the client did not start.
             noise::Handshake own(noise::Handshake::Role::kResponder,
                                  handshakePrologue(hello.versions), stolen, noise::Key{},
                                  noise::KeyPair::generate());
             // An initiator run by the impostor itself, aimed at the stolen key. It exists to give
             // `own` a first message it can read.
             noise::Handshake fake(noise::Handshake::Role::kInitiator,
                                   handshakePrologue(hello.versions), stolen, stolen.publicKey,
                                   noise::KeyPair::generate());
             std::string m1, payload;
             // Declares the version and that a key is in use, as a real welcome would, with the
             // handshake message still to be filled in.
             Welcome w{kProtocolVersion, true, std::string()};
             // The first message passes from `fake` to `own`, which can then write a well-formed
             // second one. It answers that private exchange and not the client's, so the client's
             // check of it fails.
             if (!fake.writeMessage("", m1) || !own.readMessage(m1, payload) ||
                 !own.writeMessage(versionPayload(kProtocolVersion), w.noise))
                 return;
             p.send(makeWelcome(w));
             p.waitForClose();
         },
         false,
         "the component at @ could not prove it holds the management key (the keys differ, or "
         "it is not the component expected)"},
    };
    for (const Case& c : cases) {
        std::atomic<int> requests{0};
        FakeComponent fake([&](FakePeer& peer) {
            // Whatever the client sends after the impostor's part is counted, with 200 ms of
            // silence taken as the end.
            c.impostor(peer);
            while (!peer.receive(200).is_null()) ++requests;
        });
        pin(fake, kPinnedComponent.publicKey);
        const std::string before = known();
        std::string expected = c.changed ? changedText(fake, knownFile(), 1, stolen.publicKey,
                                                       kPinnedComponent.publicKey)
                                         : c.text;
        // Each of the other texts holds one "@", which becomes the address of this pass's fake.
        if (!c.changed) expected.replace(expected.find('@'), 1, at(fake));
        EXPECT_EQ(keyFailure([&] {
                      connectWith(fake, {GenericComponentCall(GenericComponentCall::kGetName)});
                  }),
                  std::make_pair(c.changed, expected))
            << c.name;
        // The pinned entry survives each attempt unchanged, so the real component can still be
        // reached afterwards.
        EXPECT_EQ(known(), before) << c.name;
        EXPECT_EQ(requests, 0) << c.name;
    }
}

// A handshake that fails without a key is reported by the connect itself, batch or one-call,
// with one text and within the connect's limit.
TEST_F(ClientTest, FailedHandshakeIsTheConnectsWithOneText) {
    // Each case stops the handshake at a different point: no answer, a demand for a key, a version
    // the client did not offer, and an open refusal.
    struct Case {
        const char* name;
        FakeComponent::Script script;
        std::string error;  // after "the component at HOST:PORT" or its "bad handshake" form
    };
    const Case cases[] = {
        {"silent", [](FakePeer& peer) { peer.waitForClose(); },
         "timed out after 0.3 s waiting for the component at @ to answer the handshake"},
        {"key_required", [](FakePeer& peer) { authenticate(peer, noise::KeyPair::generate()); },
         "the component at @ requires a management key: set ZL_MANAGEMENT_KEY_FILE to the file "
         "holding it, or keep it as ~/.zelto/id_zelto (probectl --generate-key makes a key pair; "
         "the component's operator lists its public key)"},
        {"version_not_offered",
         [](FakePeer& peer) {
             // The hello is read without looking at it, and version 1 is then chosen regardless of
             // what was offered.
             peer.receive();
             peer.send(makeWelcome(Welcome{1, false, std::string()}));
         },
         "bad handshake from the component at @: it chose a version that was not offered"},
        {"refused",
         [](FakePeer& peer) {
             peer.receive();
             peer.send(makeError("no common protocol version"));
         },
         "the component at @ refused the connection: no common protocol version"},
    };
    for (const Case& c : cases) {
        // The same failure has to surface in the same place with and without announced calls. A
        // batch sends its requests before the handshake is over, which must not shift the failure
        // to the first of those calls.
        for (const bool batch : {true, false}) {
            // A new fake for each pass, since a failed handshake uses the connection up.
            FakeComponent fake(c.script);
            std::string expected = c.error;
            expected.replace(expected.find('@'), 1, at(fake));
            const auto start = std::chrono::steady_clock::now();
            if (batch) {
                EXPECT_EQ(failure([&] {
                              connectWith(fake,
                                          {GenericComponentCall(GenericComponentCall::kGetName)},
                                          300);
                          }),
                          expected)
                    << c.name;
            } else {
                EXPECT_EQ(failure([&] { connect(fake, 300); }), expected) << c.name;
            }
            // The connects have 300 ms. The silent case uses that up and the others end sooner, so
            // 3 s only catches a wait that ignores the limit.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
        }
    }
}

// --- every operation ------------------------------------------------------------------------

// Answers like a small component and records the arguments of each operation.
Json sampleAnswer(const Request& r, std::map<std::string, Json>& seen) {
    // Keeps the latest arguments of each operation, so a repeated one overwrites its entry. The
    // size of the map is therefore the number of different operations seen so far.
    seen[r.op] = r.args;
    // 64-bit numbers are given as texts, because a JSON number read as a double is exact only up
    // to 2^53. 9007199254740993 is 2^53 + 1 and would become ...992; 18446744073709551615 is the
    // largest value of 64 bits.
    static const std::map<std::string, Json> kResults = {
        {op::kPing, true},
        {op::kDeepPing, false},
        {op::kGetPID, 4321},
        {op::kGetVMemory, 123.5},
        {op::kGetPMemory, 7},
        {op::kShutdown, nullptr},
        {op::kGetUptime, "18446744073709551615"},
        {op::kGetName, "sample"},
        {op::kGetType, "kind"},
        {op::kGetPhysicalId, "12"},
        {op::kGetLogicalId, "9007199254740993"},  // not exact as a double
        {op::kGetLogLevel, "WARN"},
        {op::kSetLogLevel, nullptr},
        {op::kGetComponentVersion, "1.2.3"},
        {op::kGetProductVersion, "7.0"},
        {op::kGetBuildNumber, "b42"},
        {op::kGetBuildPlatform, "linux-armhf"},
        {op::kGetHostname, "box"},
        {op::kGetUsername, "zelto"},
        {op::kGetCurrentDirectory, "/srv"},
        {op::kGetPort, 15903},
        {op::kDoRequest, "a b"},
        {op::kDisconnectSender, true},
        {op::kDisconnectReceiver, false},
    };
    // The category is echoed, so a test can tell which request an answer belongs to. The second
    // value is the number of different operations so far, which makes two answers for one category
    // differ once another operation has come between them. The quote in the first value has to
    // survive the encoding.
    if (r.op == op::kGetInfo) {
        return makeResult(
            r.id, infoToJson(InfoRecord{r.args.value("category", ""),
                                        {{"k1", "v\"1"}, {"k2", std::to_string(seen.size())}}}));
    }
    // One receiver has no list of what it listens on and one has two entries, so both shapes go
    // through the encoding.
    if (r.op == op::kGetConnections) {
        ConnectionsRecord record;
        record.senders.push_back({"out", "10.1.1.1", 4000, 1, 2});
        ReceiverRecord all;
        all.name = "in-all";
        record.receivers.push_back(all);
        ReceiverRecord some;
        some.name = "in-some";
        some.listeningOn = {"x", "y"};
        some.slow = true;
        record.receivers.push_back(some);
        return makeResult(r.id, connectionsToJson(record));
    }
    const auto it = kResults.find(r.op);
    // An operation missing from the table becomes an error naming it, so the test that asked shows
    // the reason directly.
    if (it == kResults.end()) return makeFailure(r.id, "unknown operation: " + r.op);
    return makeResult(r.id, it->second);
}

TEST_F(ClientTest, EveryOperationSendsItsArgumentsAndReadsItsResult) {
    // Declared before the fake, whose answers fill it by reference. Each call returns only after
    // its answer, which is sent after the arguments were stored.
    std::map<std::string, Json> seen;
    FakeComponent fake(answering([&](const Request& r) { return sampleAnswer(r, seen); }));
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);

    EXPECT_TRUE(c->ping());
    EXPECT_FALSE(c->deepPing());
    EXPECT_EQ(c->getPID(), 4321u);
    EXPECT_DOUBLE_EQ(c->getVMemory(), 123.5);
    // The fake answers with the whole number 7, so the client must accept an integer where a
    // fractional number is possible.
    EXPECT_DOUBLE_EQ(c->getPMemory(), 7.0);
    EXPECT_EQ(c->getUptime(), 18446744073709551615u);
    EXPECT_STREQ(c->getName(), "sample");
    EXPECT_STREQ(c->getType(), "kind");
    EXPECT_EQ(c->getPhysicalId(), 12u);
    EXPECT_EQ(c->getLogicalId(), 9007199254740993u);
    EXPECT_EQ(c->getLogLevel(), generic_component::LOG_LEVEL_WARN);
    c->setLogLevel(generic_component::LOG_LEVEL_DEBUG);
    EXPECT_STREQ(c->getComponentVersion(), "1.2.3");
    EXPECT_STREQ(c->getProductVersion(), "7.0");
    EXPECT_STREQ(c->getBuildNumber(), "b42");
    EXPECT_STREQ(c->getBuildPlatform(), "linux-armhf");
    EXPECT_EQ(c->getHostname(), "box");
    EXPECT_STREQ(c->getUsername(), "zelto");
    EXPECT_STREQ(c->getCurrentDirectory(), "/srv");
    EXPECT_EQ(c->getPort(), 15903u);
    EXPECT_EQ(c->doRequest("echo", {"a", "b"}, ""), "a b");
    // Uses the largest 64-bit value as the first id, to show further down that ids are sent as
    // texts and lose no digits.
    EXPECT_TRUE(c->disconnectSender(message::ComponentIDTuple(18446744073709551615u, 2), "gone"));
    EXPECT_FALSE(c->disconnectReceiver(message::ComponentIDTuple(3, 4), "bye"));
    c->shutdown("maintenance");

    EXPECT_EQ(seen[op::kSetLogLevel], (Json{{"level", "DEBUG"}}));
    EXPECT_EQ(seen[op::kDoRequest], requestArgs("echo", {"a", "b"}, ""));
    EXPECT_EQ(seen[op::kDisconnectSender],
              (Json{{"firstId", "18446744073709551615"}, {"secondId", "2"}, {"reason", "gone"}}));
    EXPECT_EQ(seen[op::kDisconnectReceiver],
              (Json{{"firstId", "3"}, {"secondId", "4"}, {"reason", "bye"}}));
    EXPECT_EQ(seen[op::kShutdown], (Json{{"reason", "maintenance"}}));
    // Checked before the lookup with at(), which would throw for a missing entry. Using [] instead
    // would insert a null value and make the next check pass without any request.
    ASSERT_EQ(seen.count(op::kGetName), 1u);
    EXPECT_TRUE(seen.at(op::kGetName).is_null());  // sent without arguments
}

// The level is checked in both directions: a name the library does not know is reported with the
// component's address, while a level that cannot be set is refused with a text that names no
// component.
TEST_F(ClientTest, InvalidLogLevelsAreRefusedOnBothSides) {
    FakeComponent fake(answering([](const Request& r) { return makeResult(r.id, "VERBOSE"); }));
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(failure([&] { c->getLogLevel(); }),
              "the component at " + at(fake) + " reports an unknown log level \"VERBOSE\"");
    EXPECT_EQ(failure([&] { c->setLogLevel(generic_component::LOG_LEVEL_NONE); }),
              "no such log level: 0");
}

TEST_F(ClientTest, RecordsStayValidAndUnchangedUntilDisconnect) {
    std::map<std::string, Json> seen;
    // Counts what reaches the fake, so that an answer taken from a stored record can be told from
    // one that was fetched again.
    int requests = 0;
    FakeComponent fake(answering([&](const Request& r) {
        ++requests;
        return sampleAnswer(r, seen);
    }));
    Connection c = connect(fake);
    ASSERT_NE(c, nullptr);

    // The pointers obtained here stay the property of the connection; the test frees none of them
    // and reads them again at the end.
    generic_component::GenericComponentConnections* connections = c->getConnections();
    ASSERT_EQ(connections->getNumSenders(), 1);
    const generic_component::GenericComponentSender* sender = connections->getSender(0);
    EXPECT_STREQ(sender->name, "out");
    EXPECT_STREQ(sender->fromHost, "10.1.1.1");
    EXPECT_EQ(sender->fromPort, 4000);
    EXPECT_EQ(sender->firstId, 1u);
    EXPECT_EQ(sender->secondId, 2u);
    ASSERT_EQ(connections->getNumReceivers(), 2);
    // The list ends with a null pointer, so an empty one has it at index 0. Code that walks it
    // must stop there, as no length is given.
    EXPECT_EQ(connections->getReceiver(0)->listeningOn[0], nullptr);
    const generic_component::GenericComponentReceiver* some = connections->getReceiver(1);
    EXPECT_STREQ(some->listeningOn[0], "x");
    EXPECT_STREQ(some->listeningOn[1], "y");
    EXPECT_EQ(some->listeningOn[2], nullptr);
    EXPECT_TRUE(some->slow);
    // An index past the end gives null instead of reading beyond the records.
    EXPECT_EQ(connections->getSender(1), nullptr);

    const generic_component::GenericComponentInfo* info = c->getInfo("build", true);
    EXPECT_STREQ(info->getCategory(), "build");
    const generic_component::GenericComponentInfoTuple* const* tuples = info->getTuples();
    ASSERT_NE(tuples[0], nullptr);
    EXPECT_STREQ(tuples[0]->getKey(), "k1");
    EXPECT_STREQ(tuples[0]->getValue(), "v\"1");
    ASSERT_NE(tuples[1], nullptr);
    // Copied, so that the old record can later be compared with what it said at first. Two
    // operations have been seen by now, getConnections and getInfo, so the value is "2".
    const std::string firstCount = tuples[1]->getValue();
    EXPECT_EQ(tuples[2], nullptr);

    // Without refresh the record already fetched is the answer; with it, a new one is fetched
    // and the old one stays as it was.
    const int before = requests;
    EXPECT_EQ(c->getInfo("build", false), info);
    EXPECT_EQ(requests, before);
    // Besides providing a text for the last check, this call raises the number of different
    // operations to 3. Without it the refreshed record would equal the old one.
    const char* name = c->getName();
    const generic_component::GenericComponentInfo* fresh = c->getInfo("build", true);
    EXPECT_NE(fresh, info);
    EXPECT_NE(std::string(fresh->getTuples()[1]->getValue()), firstCount);
    EXPECT_EQ(std::string(info->getTuples()[1]->getValue()), firstCount);
    // The stored answer for a category is the newest one, although the older record remains
    // readable.
    EXPECT_EQ(c->getInfo("build", false), fresh);

    // Earlier texts and collections are untouched by later calls.
    c->getConnections();
    // The second answer must get storage of its own; a buffer shared by both calls would also be
    // fine to compare only by chance, so the first pointer is read again below.
    c->getName();
    EXPECT_STREQ(name, "sample");
    EXPECT_STREQ(connections->getSender(0)->name, "out");
}

// --- batches announced at connect time -------------------------------------------------------

GenericComponentCall infoCall(const std::string& category) {
    // The category goes into `text`, the same field that holds the request of a doRequest call.
    GenericComponentCall call(GenericComponentCall::kGetInfo);
    call.text = category;
    return call;
}

// Without a key nothing has to be agreed before requests may go out, so the client sends hello and
// batch together and saves a round trip.
TEST_F(ClientTest, AnnouncedCallsFollowTheHelloWithoutWaitingForTheWelcome) {
    std::vector<Request> early;
    std::atomic<int> later{0};
    FakeComponent fake([&](FakePeer& peer) {
        Hello hello;
        std::string error;
        if (!parseHello(peer.receive(), hello, error)) return;
        // The welcome is held back until the requests are in: a client that waited for it
        // would stall here.
        for (int i = 0; i < 3; ++i) {
            // Each of the three requests must arrive within the fake's own wait, while the client
            // has received nothing so far.
            Request r;
            if (!parseRequest(peer.receive(), r, error)) return;
            early.push_back(r);
        }
        peer.send(makeWelcome(Welcome{kProtocolVersion, false, std::string()}));
        std::map<std::string, Json> seen;
        // The answers follow in the order of the requests, behind the welcome.
        for (const Request& r : early) peer.send(sampleAnswer(r, seen));
        while (!peer.receive().is_null()) ++later;
    });
    GenericComponentCall request(GenericComponentCall::kDoRequest);
    request.text = "echo";
    request.args = {"a", "b"};
    // The calls made below repeat this order and these arguments. That is how each finds the
    // answer already under way.
    Connection c =
        connectWith(fake, {GenericComponentCall(GenericComponentCall::kGetName),
                           GenericComponentCall(GenericComponentCall::kGetPID), request});
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "sample");
    EXPECT_EQ(c->getPID(), 4321u);
    EXPECT_EQ(c->doRequest("echo", {"a", "b"}, ""), "a b");
    // Closing the connection ends the fake's counting loop, which runs until the client has left.
    c.reset();
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ(early[0].op, op::kGetName);
    EXPECT_EQ(early[1].op, op::kGetPID);
    EXPECT_EQ(early[2].args, requestArgs("echo", {"a", "b"}, ""));
    // The operations took the announced answers instead of asking again.
    EXPECT_EQ(later, 0);
}

// The component's bytes split into two reads at every position (a datagram pair hands each
// write to one read): the handshake ends at the welcome, so a fault behind it fails the calls,
// never the connect, and an answer that came whole before the fault is taken.
TEST_F(ClientTest, WhatFollowsTheWelcomeBelongsToTheCallsWhereverTheReadsSplit) {
    // A label for the messages only. The connection runs over a socket pair made below, and the
    // name is not resolved.
    const char kEndpoint[] = "component.example:15903";
    const std::string unsent = std::string("bad answer from the component at ") + kEndpoint +
                               ": it answers a request that was not sent";
    const std::string closing =
        std::string("the component at ") + kEndpoint + " closed the connection: going away";
    struct Case {
        std::vector<Json> behindTheWelcome;
        const char* name;  // the name answered, or null when getName fails with `fault`
        std::string fault;
    };
    // The batch numbers its requests from 1, so getName has id 1 and getType id 2, while 9 belongs
    // to no request. In the last two rows the answer to getName is complete before the trouble
    // starts.
    const Case cases[] = {
        {{makeResult(9, 1)}, nullptr, unsent},
        {{makeError("going away")}, nullptr, closing},
        {{makeResult(1, "sample"), makeResult(9, 1)}, "sample", unsent},
        {{makeResult(1, "sample"), makeError("going away")}, "sample", closing},
    };
    const std::vector<GenericComponentCall> calls = {
        GenericComponentCall(GenericComponentCall::kGetName),
        GenericComponentCall(GenericComponentCall::kGetType)};
    for (const Case& c : cases) {
        std::string bytes = encodeFrame(makeWelcome(Welcome{kProtocolVersion, false, ""}));
        for (const Json& m : c.behindTheWelcome) bytes += encodeFrame(m);
        // Split 0 sends everything in one piece, the other values cut once before each later byte.
        // This covers cuts inside the length field, inside the welcome and inside what follows it.
        for (std::size_t split = 0; split < bytes.size(); ++split) {
            SCOPED_TRACE(testing::Message() << c.fault << ", split at " << split);
            int pair[2];
            // The socket type keeps the boundaries of each write, so one send reaches the client
            // as one read. A stream could merge the two pieces and hide the split.
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
            const std::string first = bytes.substr(0, split);
            const std::string second = bytes.substr(split);
            for (const std::string* piece : {&first, &second}) {
                // Skipped for split 0: a read of zero bytes on such a socket looks like the end of
                // the connection.
                if (piece->empty()) continue;
                // Both pieces are waiting in the socket before the client starts, so no second
                // thread is needed and the outcome does not depend on timing.
                ASSERT_EQ(::send(pair[1], piece->data(), piece->size(), 0),
                          static_cast<ssize_t>(piece->size()));
            }
            std::unique_ptr<ManagementConnection> connection;
            try {
                // The client's end of the pair passes to the Channel, which is why only the other
                // end is closed here.
                connection = std::make_unique<ManagementConnection>(
                    std::make_unique<Channel>(pair[0], kEndpoint), ClientSession(kEndpoint), 5000,
                    Deadline::after(5000), calls);
            } catch (const GenericComponentManagementException& e) {
                // Recorded as a failure without leaving the loop, so the remaining splits are
                // still tried and the fake's end is closed.
                ADD_FAILURE() << "the connect failed: " << e.what();
            }
            if (connection != nullptr) {
                if (c.name != nullptr) {
                    // The comparison runs inside failure(), so an exception from getName is
                    // reported as its text together with the split that caused it.
                    EXPECT_EQ(failure([&] { EXPECT_STREQ(connection->getName(), c.name); }),
                              "(no exception)");
                    // The second call of the batch has no answer of its own, so it is the one that
                    // meets the trouble.
                    EXPECT_EQ(failure([&] { connection->getType(); }), c.fault);
                } else {
                    EXPECT_EQ(failure([&] { connection->getName(); }), c.fault);
                }
            }
            ::close(pair[1]);
        }
    }
}

// A call of a batch too large for a message fails alone when it is made; the others are
// answered.
TEST_F(ClientTest, OversizedCallOfABatchFailsAlone) {
    std::atomic<int> requests{0};
    FakeComponent fake(answering([&](const Request& r) {
        ++requests;
        std::map<std::string, Json> seen;
        return sampleAnswer(r, seen);
    }));
    GenericComponentCall large(GenericComponentCall::kDoRequest);
    large.text = "echo";
    // 11 x 100000 letters make 1100000 bytes, more than the 1048576 a message may have; ten such
    // arguments would still fit.
    large.args.assign(11, std::string(100000, 'a'));
    // The large call stands in the middle, so the test also covers the call behind it, whose
    // answer must not be assigned to the wrong request.
    Connection c = connectWith(fake, {GenericComponentCall(GenericComponentCall::kGetName), large,
                                      GenericComponentCall(GenericComponentCall::kGetPID)});
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->getName(), "sample");
    // The call repeats the announced arguments and gets its error from the client itself.
    EXPECT_EQ(failure([&] { c->doRequest("echo", large.args, ""); }),
              "the request is larger than the 1048576-byte limit of a message");
    EXPECT_EQ(c->getPID(), 4321u);
    c.reset();
    // Only getName and getPID arrived: the large request was not sent at all, neither with the
    // batch nor when its call was made.
    EXPECT_EQ(requests, 2);
}

// A batch of any length keeps at most the component's queue bound of requests under way, and
// every answer reaches the call it belongs to.
class BatchSize : public ClientTest, public testing::WithParamInterface<int> {};

// The fake delays its answers to find out how many requests the client lets pile up. Reaching the
// bound is checked as well as keeping to it, since a client that waited for each answer would stay
// far below.
TEST_P(BatchSize, KeepsWithinTheQueueBoundAndMatchesEveryAnswer) {
    const int size = GetParam();
    // The documented bound of a component's queue (docs/management-protocol.md).
    constexpr int kBound = 32;
    // Written by the fake's script and read by the test after the connection is closed.
    std::atomic<int> mostUnanswered{0};
    FakeComponent fake([&](FakePeer& peer) {
        if (!welcome(peer)) return;
        std::deque<Request> unanswered;
        std::string error;
        // The counter advances only when a request has come in, so passes that merely send an
        // answer do not count toward the size.
        for (int received = 0; received < size;) {
            // Take in everything the client sends without waiting for answers; answer one only
            // when nothing more comes.
            Json next = peer.receive(unanswered.empty() ? 5000 : 100);
            Request r;
            if (!next.is_null()) {
                if (!parseRequest(next, r, error)) return;
                unanswered.push_back(r);
                ++received;
                if (static_cast<int>(unanswered.size()) > mostUnanswered) {
                    mostUnanswered = static_cast<int>(unanswered.size());
                }
                // Goes back to receiving at once; an answer is due only after a pause.
                continue;
            }
            // Nothing is owed and nothing came for 5 s, so the client is not going to send the
            // rest and the script gives up.
            if (unanswered.empty()) return;
            std::map<std::string, Json> seen;
            // One answer frees one place, for which the client may send one more request. With 80
            // calls, 32 arrive first and the other 48 each follow a pause of 100 ms, close to 5 s
            // in total.
            peer.send(sampleAnswer(unanswered.front(), seen));
            unanswered.pop_front();
        }
        std::map<std::string, Json> seen;
        // After the last request has come, the rest is answered without further pauses.
        for (const Request& r : unanswered) peer.send(sampleAnswer(r, seen));
        peer.waitForClose();
    });
    std::vector<GenericComponentCall> calls;
    // Each call has its own category, which the fake echoes, so an answer given to the wrong call
    // is noticed.
    for (int i = 0; i < size; ++i) calls.push_back(infoCall("c" + std::to_string(i)));
    Connection c = connectWith(fake, calls);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < size; ++i) {
        EXPECT_STREQ(c->getInfo(("c" + std::to_string(i)).c_str(), true)->getCategory(),
                     ("c" + std::to_string(i)).c_str());
    }
    c.reset();
    // A batch of 80 has to peak at exactly 32, one of 31 at 31, and a single call at 1.
    EXPECT_EQ(mostUnanswered, std::min(size, kBound));
}

// The sizes lie just below, at and just above the bound of 32, with a single call at one end and
// 80, for which the queue has to be refilled many times, at the other.
INSTANTIATE_TEST_SUITE_P(Client, BatchSize, testing::Values(1, 31, 32, 33, 80));

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
