// probectl as a whole process against the sample component on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "closed_port.h"
#include "e2e_component.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using probectl_test::Component;
using probectl_test::env;
using probectl_test::kWaitMs;
using probectl_test::probectl;
using probectl_test::probectlPath;
using zltest::Result;

// Elapsed time comes from the steady clock, so a change of the system time cannot disturb the
// limits the tests check. The cast drops fractions: 999.9 ms counts as 999, which matters where a
// test demands at least 1000.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Run against a fresh component with the given extra component options.
class AgainstComponent : public testing::Test {
  protected:
    // Has to come before run(), which reads the port from `component`, a null pointer until then.
    // Waiting for ready() here keeps a test from mistaking a component that is still starting for
    // one that is down.
    void start(const std::vector<std::string>& componentArgs = {}) {
        component = std::make_unique<Component>(componentArgs);
        ASSERT_TRUE(component->ready());
    }
    // The port goes in front of the test's own arguments because some of them end in free text: in
    // `-r echo x -- -y` everything behind `--` belongs to the request, so a `-p` added at the end
    // would be sent as request text. `args` is a copy, so the caller's list stays as it was.
    Result run(std::vector<std::string> args, const zltest::RunOptions& options = env()) {
        args.insert(args.begin(), {"-p", component->portText()});
        return probectl(args, options);
    }
    std::unique_ptr<Component> component;
};

// A socket listening on 127.0.0.1 at a port the system chooses, which is stored in `port`.
int listenOnLoopback(int backlog, int& port) {
    // The close-on-exec flag keeps the socket out of the processes a test starts. A child holding
    // a copy would keep the port listening after the test has closed its own descriptor.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-filled, so `sin_port` stays 0 and bind() lets the system pick a free port. Tests
    // running side by side therefore do not compete for a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname() has to follow bind(): it overwrites `a` with the address really in use, the
    // one place where the chosen port can be read. A failure in any of the three calls marks the
    // test as failed but still returns to the caller.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "cannot listen";
    }
    // The port in the address is in network byte order. Without the conversion, port 4000 (0x0FA0)
    // would read as 40975 (0xA00F) on a little-endian machine.
    port = ntohs(a.sin_port);
    return fd;
}

// A port that accepts connections and never answers: a probectl connecting to it is blocked in
// the connection stage, with its signal handling installed.
class SilentListener {
  public:
    // Listening is enough for a client's connect() to succeed: the system completes the TCP
    // connection from the backlog, even when accepted() is not called at all.
    SilentListener() { fd_ = listenOnLoopback(4, port_); }
    ~SilentListener() {
        if (peer_ >= 0) close(peer_);
        close(fd_);
    }
    // Waits up to `timeoutMs` for a client and returns false when none came. The accepted
    // descriptor is kept in `peer_` and stays open until the destructor, because closing it
    // earlier would give the client an end of connection instead of silence.
    bool accepted(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        peer_ = accept(fd_, nullptr, nullptr);
        return peer_ >= 0;
    }
    std::string portText() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    // -1 means that no client has been accepted, and the destructor then has no peer to close.
    int peer_ = -1;
    int port_ = 0;
};

// A port that accepts connections and closes them at once, counting them: every connection
// attempt of a probectl pointed at it fails.
class ClosingListener {
  public:
    ClosingListener() {
        fd_ = listenOnLoopback(64, port_);
        // Started in the constructor's body, after every member has its initial value, since the
        // thread uses `fd_`, `stop_` and `accepted_` through `this` from its first step.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 10 ms limit lets the loop look at `stop_` again when no client comes.
                // Blocked in accept() without a limit, the thread would not see the flag and the
                // join in the destructor would hang.
                if (poll(&p, 1, 10) != 1) continue;
                int peer = accept(fd_, nullptr, nullptr);
                if (peer >= 0) {
                    ++accepted_;  // before the close that ends the attempt
                    close(peer);
                }
            }
        });
    }
    // The order matters: the flag ends the loop, the join waits until the thread has left it, and
    // then the descriptor can be closed. Closed earlier, its number could be given to another file
    // while the thread still polls it.
    ~ClosingListener() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string portText() const { return std::to_string(port_); }
    int accepted() const { return accepted_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    // Both are atomic because the test's thread and the accepting thread use them at the same
    // time: the test writes `stop_` and reads `accepted_`, the other does the reverse.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A component reduced to one canned reply: it takes the first connection, waits for the client's
// first bytes (its hello and the requests behind it), answers with `reply` in one write, and
// keeps the connection until the client closes it.
class CannedComponent {
  public:
    // `reply` is stored and the socket is listening before the thread starts, so portText() is
    // valid as soon as the object exists, and a client that connects before serve() reaches
    // accept() waits in the backlog.
    explicit CannedComponent(std::string reply) : reply_(std::move(reply)) {
        fd_ = listenOnLoopback(4, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // There is no stop flag: serve() ends by itself once the client closes, or when one of its
    // waits of kWaitMs runs out. A test in which no client connects therefore spends that long in
    // this join.
    ~CannedComponent() {
        thread_.join();
        close(fd_);
    }
    std::string portText() const { return std::to_string(port_); }
    std::string at() const { return "127.0.0.1:" + portText(); }

    // The frame of a message: its length in 4 bytes, big-endian, then the text.
    static std::string frame(const std::string& json) {
        // For the 44-byte welcome text used below, the header is 00 00 00 2C. The shifts work on
        // the value rather than its memory, so the order of the bytes does not depend on the
        // machine.
        const auto n = static_cast<uint32_t>(json.size());
        const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
        // The explicit length 4 is needed because the header of a short message starts with zero
        // bytes. Built from the pointer alone, the string would end at the first of them.
        return std::string(header, 4) + json;
    }

  private:
    // Runs on the object's own thread and handles one connection. Each wait has a limit of
    // kWaitMs, which is what lets the destructor join without signalling the thread.
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1) return;
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[4096];
        pollfd in{peer, POLLIN, 0};
        // The reply goes out after the client has sent something, so it arrives as an answer and
        // not ahead of the client's hello.
        if (poll(&in, 1, kWaitMs) == 1 && recv(peer, buffer, sizeof buffer, 0) > 0) {
            (void)send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            // Reads and discards whatever else the client sends until it closes (recv() gives 0)
            // or stays silent for kWaitMs. Closing with unread data pending can make TCP send a
            // reset, and the client could then lose the reply before reading it.
            while (poll(&in, 1, kWaitMs) == 1 && recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
        }
        close(peer);
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Takes the usage text from a real `-h` run, so that tests can compare against it without holding
// a copy. The text is read from standard error, where probectl prints it.
std::string usageText() {
    Result r = probectl({"-h"});
    EXPECT_EQ(r.exitCode, 0);
    return r.err;
}

TEST(CommandLine, VersionAndHelpEndWithStatus0) {
    const std::string banner =
        "probectl v" ZL_VERSION " (build " ZL_BUILD_ID " on " ZL_BUILD_PLATFORM ")\n";
    // The second line shows that `--version` ends the run before the stray word is rejected and
    // before `-N` connects anywhere: there is no component here, yet the status is 0.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-V"}, {"-N", "--version", "bogus"}}) {
        Result r = probectl(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, banner);
        EXPECT_EQ(r.out, "");
    }
    std::string usage = usageText();
    // rfind() with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The other tests use the same form for messages whose end varies.
    EXPECT_EQ(usage.rfind("\nZelto probectl v" ZL_VERSION, 0), 0u) << usage;
    EXPECT_NE(usage.find(" -h | --help                                 Display this message\n"),
              std::string::npos);
    // Help wins over the bad port before it and the bad word behind it, so the status is 0 and not
    // 2. The port has still been looked at, which is why its note follows the usage.
    Result help = probectl({"-p", "70000", "--help", "bogus"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err, usage + "\nPort number must be between 1 and 65535\n\n");
}

TEST(CommandLine, RejectedLinesPrintTheUsageAndEndWithStatus2) {
    zltest::TempDir dir;
    const std::string file = dir.file("out.txt");
    const std::string usage = usageText();
    const std::string portNote = "\nPort number must be between 1 and 65535\n\n";
    const std::string noAction = "no action given (for example -N, -a or -d; -h lists them all)";
    // `reason` is the text behind "probectl: " on the first line, and `usageEnd` is what follows
    // the usage, which is the port note for the two range errors and empty for the rest.
    struct {
        std::vector<std::string> args;
        std::string reason;
        std::string usageEnd;
    } cases[] = {
        {{}, noAction, ""},
        {{"-n", "localhost", "-p", "1", "-v", "-u"}, noAction, ""},
        {{"--getnme"}, "unknown option '--getnme'", ""},
        {{"-p", "70000", "-N"}, "port 70000 is out of range 1-65535", portNote},
        {{"-p", "0", "-N"}, "port 0 is out of range 1-65535", portNote},
        {{"-l", "VERBOSE"},
         "unknown log level 'VERBOSE' (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, CRIT or OFF)",
         ""},
        {{"-o", file, "-N", "bogus"}, "unexpected argument 'bogus'", ""},
        {{"-xr", "5:7"}, "option '-xr' needs a reason after the ID tuple", ""},
        {{"-xr", "5-5", "why"}, "ID tuple '5-5': '5-5' is not a number", ""},
    };
    for (const auto& c : cases) {
        Result r = probectl(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // The complete text is compared, so the order is fixed as well: the reason, the general
        // line, the usage, then the note if there is one.
        EXPECT_EQ(r.err,
                  "probectl: " + c.reason + "\nFailed to parse arguments.\n" + usage + c.usageEnd);
    }
    // In the case with `bogus` the `-o` option is valid and stands before the bad word. The file
    // must not appear even so, which holds only if the whole line is checked before the file is
    // opened.
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "a rejected line must not create the file";
}

TEST(CommandLine, UnopenableOutputFileEndsWithStatus2BeforeConnecting) {
    zltest::TempDir dir;
    const std::string file = dir.file("missing/out.txt");
    // Nothing answers at this port, so a run that connected before opening the file would end with
    // status 1, and `-v` would have put a "Connecting" line on standard output. Status 2 and an
    // empty output rule that out.
    const zltest::ClosedPort closed;
    Result r = probectl({"-p", closed.text(), "-v", "-N", "-o", file});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Failed to open output file " + file + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(Connecting, ComponentDownMakesOneAttemptAndEndsWithStatus1) {
    const zltest::ClosedPort closed;
    const std::string port = closed.text();
    Result r = probectl({"-p", port, "-v", "-N"});
    EXPECT_EQ(r.exitCode, 1);
    // With `-v` the closing "probectl done" comes after a failure too, but the two "Disconnecting"
    // lines are missing because no connection was made.
    EXPECT_EQ(r.out, "Connecting to remote component...\nprobectl done\n");
    EXPECT_EQ(r.err.rfind("Failed to connect to remote component: ", 0), 0u) << r.err;
    // The reason behind the fixed start of the message is left open, except that it has to name
    // the port that was tried.
    EXPECT_NE(r.err.find(port), std::string::npos) << r.err;
}

TEST(Connecting, WaitForSecondsGivesUpAtTheDeadline) {
    // Taken before the process starts, so the measured time includes its startup and cannot come
    // out shorter than the wait itself. The upper limit of 15 s is wide to allow for a slow
    // machine.
    auto start = Clock::now();
    const zltest::ClosedPort closed;
    Result r = probectl({"-p", closed.text(), "-v", "-W", "1", "-N"});
    long long elapsed = msSince(start);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Waiting 1s for remote component to start...\nprobectl done\n");
    EXPECT_EQ(r.err.rfind("Failed to connect to remote component: ", 0), 0u) << r.err;
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 15000);
}

// Without -w one attempt; with -W attempts until the deadline, at least 20 ms apart.
TEST(Connecting, AttemptsAreCountedAndPaced) {
    struct {
        std::vector<std::string> args;
        // At least 2 attempts show that `-W` retries at all. The upper limit is 51: in 1000 ms,
        // starts 20 ms apart fall at 0, 20 and so on up to 1000, which is 50 gaps and one more
        // start.
        int fewest, most;
    } cases[] = {
        {{"-N"}, 1, 1},
        {{"-W", "1", "-N"}, 2, 1000 / 20 + 1},
    };
    for (const auto& c : cases) {
        ClosingListener listener;
        std::vector<std::string> args = {"-p", listener.portText()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = probectl(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("Failed to connect to remote component: ", 0), 0u) << r.err;
        EXPECT_GE(listener.accepted(), c.fewest);
        EXPECT_LE(listener.accepted(), c.most);
    }
}

// -w waits however long it takes; a -W wait longer than 32 bits of milliseconds still waits.
TEST(Connecting, WaitsForAComponentStartedLater) {
    // 3,000,000 s are 3,000,000,000 ms, more than the 2,147,483,647 a signed 32-bit number holds.
    // A count that wrapped to a negative value would put the deadline in the past and end the wait
    // at once.
    struct {
        std::vector<std::string> wait;
        const char* firstLine;
    } cases[] = {
        {{"-w"}, "Waiting for remote component to start...\n"},
        {{"-W", "3000000"}, "Waiting 3000000s for remote component to start...\n"},
    };
    for (const auto& c : cases) {
        zltest::ClosedPort closed;
        // The port is read while `closed` still has it, since probectl needs the number first and
        // the component gets the same port later through release().
        const int port = closed.port();
        std::vector<std::string> args = {"-p", std::to_string(port), "-v", "-N"};
        args.insert(args.end(), c.wait.begin(), c.wait.end());
        zltest::Process waiting(probectlPath(), args, env());
        // Let it fail a few attempts first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A probectl that had already given up would fail here, with its error text, instead of
        // leaving the test to start a component nobody is waiting for.
        ASSERT_TRUE(waiting.running()) << waiting.err();
        Component component({}, closed.release());
        Result r = waiting.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The waiting line appears once, however many attempts failed before the component came
        // up, and standard error stays empty: attempts that are followed by a success are not
        // reported.
        EXPECT_EQ(r.out, std::string(c.firstLine) +
                             "Connected to remote component\n"
                             "Getting component name...\n"
                             "Component name:    zlsample\n"
                             "probectl done\n"
                             "Disconnecting from remote component\n"
                             "Disconnected from remote component\n");
        EXPECT_EQ(r.err, "");
    }
}

// --timeout bounds the connection stage too: a component that accepts and never answers, or
// none at all while -w keeps trying, ends the run with status 2 at the limit.
TEST(Connecting, TimeoutEndsTheConnectionStageWithStatus2) {
    SilentListener silent;
    const zltest::ClosedPort closed;
    const std::string down = closed.text();
    // The first row hangs inside one attempt that got its TCP connection but no handshake, the
    // second fails attempt after attempt. Both have to end with the same message, so the limit
    // must work within an attempt as well as between attempts.
    struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        // The whole run's limit ends the wait for the handshake: it names itself, as it does when
        // it ends an action.
        {{"-p", silent.portText(), "--timeout", "0.5", "-N"},
         "Failed to connect to remote component: timed out: the overall time limit of 0.5 s has "
         "passed\n"},
        {{"-p", down, "-w", "--timeout", "0.5", "-N"},
         "Failed to connect to remote component: timed out: the overall time limit of 0.5 s has "
         "passed\n"},
    };
    for (const auto& c : cases) {
        auto started = Clock::now();
        Result r = probectl(c.args);
        const long long ms = msSince(started);
        // Status 2 tells a run cut off by its own limit from a component that could not be
        // reached, which gives 1 in the tests above.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        // 50 ms of slack below the limit of 500 ms. The lower bound catches a run that fails at
        // once instead of using its time.
        EXPECT_GE(ms, 450);
        EXPECT_LT(ms, 5000);
    }
}

TEST(Signals, InterruptAndTerminateEndWithStatus2) {
    for (int sig : {SIGINT, SIGTERM}) {
        SilentListener listener;
        zltest::Process waiting(probectlPath(), {"-p", listener.portText(), "-w", "-N"}, env());
        // The signal may be sent only after the connection has arrived, because by then probectl
        // has its handlers installed. An earlier signal would kill the process by default action
        // and the test would fail at random.
        ASSERT_TRUE(listener.accepted(kWaitMs));
        waiting.signal(sig);
        Result r = waiting.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, 2) << "signal " << sig;
        // Zero shows that probectl ended by itself with its exit status. A process killed by the
        // signal would report the signal's number here.
        EXPECT_EQ(r.termSignal, 0);
    }
}

TEST_F(AgainstComponent, VerboseGetAllAndDeepPing) {
    // Values chosen for this test, so that the version and build lines below can be told apart
    // from each other and from defaults.
    start({"--component-version", "2.1", "--product-version", "7.0", "--build-number", "b99",
           "--build-platform", "linux-armhf"});
    Result r = run({"-v", "-a", "-d"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    char host[256] = {};
    // One byte less than the array is offered. The array is zero-filled, so the last byte remains
    // a terminator even if a long name is cut without one.
    gethostname(host, sizeof host - 1);
    // A regular expression, because uptime, memory and user name differ from run to run: the
    // literal dots and digits of fixed values are escaped, and the memory pattern also admits a
    // form such as 1.5e+06. The deep ping comes first although `-d` is given last, so the order of
    // actions is not that of the command line.
    const std::string expected =
        "Connecting to remote component...\n"
        "Connected to remote component\n"
        "Performing deep ping...\n"
        "Deep ping:         SUCCEEDED\n"
        "Getting component name...\n"
        "Component name:    zlsample\n"
        "Getting component type...\n"
        "Component type:    sample\n"
        "Getting component uptime...\n"
        "Component uptime:    \\d+\n"
        "Getting component virtual memory...\n"
        "Component virtual memory:    [0-9.e+]+\n"
        "Getting component physical memory...\n"
        "Component physical memory:    [0-9.e+]+\n"
        "Getting physical ID...\n"
        "Physical ID:       7\n"
        "Getting logical ID...\n"
        "Logical ID:        9\n"
        "Getting log level...\n"
        "Log level:         INFO\n"
        "Getting component version...\n"
        "Component version: 2\\.1\n"
        "Getting product version...\n"
        "Product version:   7\\.0\n"
        "Getting build number...\n"
        "Build number:      b99\n"
        "Getting build platform...\n"
        "Build platform:    linux-armhf\n"
        "Getting process ID...\n"
        "Process ID:        " +
        std::to_string(component->process().pid()) +
        "\n"
        "Getting hostname...\n"
        "Hostname:          " +
        std::string(host) +
        "\n"
        "Getting username...\n"
        "Username:          .+\n"
        "Getting working directory...\n"
        "Working directory: " +
        component->dir().path() +
        "\n"
        "Getting remote port...\n"
        "Remote port:       " +
        component->portText() +
        "\n"
        "Getting connections...\n"
        "Connections:\n"
        "Sender: feed\n"
        "    from 10\\.0\\.0\\.1:4000\n"
        "    with ids 1/2\n"
        "\n\n"
        "Receiver: sink\n"
        "    with ids 3/4\n"
        "    listening on \"a\", \"b\"\n"
        "    Not slow\\. Will disconnect if slow\n"
        "probectl done\n"
        "Disconnecting from remote component\n"
        "Disconnected from remote component\n";
    // regex_match() has to consume the entire output, so an extra, missing or reordered line fails
    // the test. The price is that a mismatch is not located, hence the full output in the message.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(expected))) << r.out;
}

TEST_F(AgainstComponent, CommandsAndRequests) {
    start();
    // The sample's receiver has the IDs 3/4, so that disconnect succeeds; its one sender has 1/2,
    // so 8:9 finds none. The `-N` behind `a b` ends the arguments of the request and is carried
    // out as an action of its own.
    Result r = run({"-l",        "debug",       "-O", "-xr",  "3:4", "slow", "-xs",
                    "8:9",       "unknown",     "-I", "",     "-I",  "net",  "--setLogFile",
                    "other.log", "--reopenLog", "-r", "echo", "a",   "b",    "-N"});
    // Status 0 although one disconnect reports "Failed": an answer of no from the component is a
    // result on standard output and does not count as a failed action.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string logDir = component->dir().path();
    // The name is printed first although `-N` is the last argument, and the request's answer comes
    // last. The relative log file name comes back resolved against the component's directory.
    EXPECT_EQ(r.out,
              "Component name:    zlsample\n"
              "Log level:         DEBUG\n"
              "Successfully disconnected receiver\n"
              "Failed to disconnect sender\n"
              "Category \"categories\"\n"
              "    \"limits\"=\"1\"\n"
              "    \"net\"=\"2\"\n"
              "Category \"net\"\n"
              "    \"port\"=\"15903\"\n"
              "    \"mode\"=\"fast\"\n"
              "log file is now " +
                  logDir + "/other.log\n" + "reopened log file " + logDir + "/other.log\n" +
                  "a b\n");
}

TEST_F(AgainstComponent, RequestResponseAndShutdown) {
    start();
    // `--` ends the options, so `-y` reaches the component as the request's second argument.
    // Without it, the word would be read as an option of probectl.
    Result echo = run({"-v", "-r", "echo", "x", "--", "-y"});
    EXPECT_EQ(echo.exitCode, 0);
    EXPECT_NE(echo.out.find("Sending request echo [x, -y]...\nResponse:\nx -y\n"),
              std::string::npos)
        << echo.out;
    // The failed request does not stop the run: the name is still printed, and the failure shows
    // up in the status and on standard error.
    Result unknown = run({"-r", "nope", "-N"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.out, "Component name:    zlsample\n");
    EXPECT_EQ(unknown.err, "Send request: unknown request type: nope\n");

    Result down = run({"-s", "maintenance window"});
    EXPECT_EQ(down.exitCode, 0) << down.err;
    EXPECT_EQ(down.out, "");
    // Waiting for the process to end proves that the shutdown was carried out and not merely
    // accepted. It also has to come before the log is read, so that the log is complete.
    Result ended = component->process().wait(kWaitMs);
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_NE(zltest::readFile(component->dir().file("zlsample.log")).find("maintenance window"),
              std::string::npos);
}

// Failures the component is made to report reach the action's label and the exit status.
// What follows a good welcome belongs to the actions, in whatever reads it arrives: an answer
// that came whole is reported, and a fault behind it fails the actions still waiting (status 2),
// never the connection (status 1). Here the welcome and what follows come in one write, the
// case that read them together.
TEST(CannedAnswers, FaultsBehindTheWelcomeFailTheActionsNotTheConnection) {
    const std::string welcome =
        CannedComponent::frame(R"({"auth":"none","type":"welcome","version":3})");
    const std::string name =
        CannedComponent::frame(R"({"id":1,"ok":true,"result":"zlsample","type":"response"})");
    // The id 9 belongs to no request of these runs, which send one or two. The `name` answer has
    // the id 1, that of the first request, and is therefore matched.
    const std::string unsent =
        CannedComponent::frame(R"({"id":9,"ok":true,"result":"x","type":"response"})");
    const std::string closing =
        CannedComponent::frame(R"({"message":"going away","type":"error"})");
    const std::string notSent =
        "bad answer from the component at @: it answers a request that "
        "was not sent\n";
    // Rows with `name` in the reply ask for two things: the first answer is whole and must reach
    // standard output, and what comes behind it fails the second. In rows without it, the first
    // action itself is the one that fails.
    struct {
        std::string reply;
        std::vector<std::string> args;
        std::string out;
        std::string err;  // "@" stands for the component's address
        int status;
    } cases[] = {
        {welcome + unsent, {"-N"}, "", "Component name:    Get component name: " + notSent, 2},
        {welcome + closing,
         {"-N"},
         "",
         "Component name:    Get component name: the component at @ closed the connection: going "
         "away\n",
         2},
        {welcome + name + unsent,
         {"-N", "-T"},
         "Component name:    zlsample\n",
         "Component type:    Get component type: " + notSent,
         2},
        {welcome + name + closing,
         {"-N", "-T"},
         "Component name:    zlsample\n",
         "Component type:    Get component type: the component at @ closed the connection: going "
         "away\n",
         2},
        // A deep ping answered with something other than true or false failed: status 3.
        {welcome + CannedComponent::frame(R"({"id":1,"ok":true,"result":"yes","type":"response"})"),
         {"-d"},
         "",
         "Deep ping: bad answer from the component at @ to deepPing: expected true or false\n",
         3},
    };
    // Not const, because the loop replaces the "@" in `c.err` by an address that is known only
    // once the component listens.
    for (auto& c : cases) {
        CannedComponent component(c.reply);
        // The host is given as a number so that probectl's messages name the component exactly as
        // at() writes it.
        std::vector<std::string> args = {"-n", "127.0.0.1", "-p", component.portText()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = probectl(args);
        // Each search starts again from the beginning. The loop ends because the inserted address
        // contains no "@" of its own.
        for (std::size_t at = c.err.find('@'); at != std::string::npos; at = c.err.find('@')) {
            c.err.replace(at, 1, component.at());
        }
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A request too large for a message fails alone: the other actions are carried out.
TEST_F(AgainstComponent, OversizedRequestFailsAloneAndTheRunGoesOn) {
    start();
    // Eleven arguments of 100,000 bytes: more than a message's 1,048,576 bytes together, each
    // within what one argument of a process may hold.
    std::vector<std::string> args = {"-N", "-P", "-r", "echo"};
    // Eleven is the smallest count that works: ten arguments make 1,000,000 bytes and would still
    // fit, eleven make 1,100,000 and go over the limit.
    for (int i = 0; i < 11; ++i) args.push_back(std::string(100000, 'a'));
    Result r = run(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Component name:    zlsample\nProcess ID:        \\d+\n")))
        << r.out;
    EXPECT_EQ(r.err,
              "Send request: the request is larger than the 1048576-byte limit of a message\n");
}

TEST(InjectedFailures, ReachTheLabelAndStatus) {
    struct {
        std::vector<std::string> component;
        std::vector<std::string> probectl;
        const char* out;  // regular expressions
        const char* err;
        // A failed deep ping alone gives 3. When another action fails in the same run, 2 takes its
        // place, as the row with both `-d` and `-I` shows.
        int status;
    } cases[] = {
        {{"--fail", "getName=no name"},
         {"-N", "-P"},
         "Process ID:        \\d+\n",
         "Component name:    Get component name: no name\n",
         2},
        {{"--fail", "getType=no type"},
         {"-T"},
         "",
         "Component type:    Get component type: no type\n",
         2},
        {{"--fail", "getProductVersion=gone"},
         {"-R"},
         "",
         "Product version:   Get product version: gone\n",
         2},
        {{"--fail", "getConnections=busy"}, {"-c"}, "", "Get connections: busy\n", 2},
        {{"--fail", "deepPing=sick"}, {"-d"}, "", "Deep ping: sick\n", 3},
        {{"--deep-ping-false"}, {"-d"}, "Deep ping:         FAILED\n", "", 3},
        {{"--deep-ping-false", "--fail", "getInfo=none"},
         {"-d", "-I", "x"},
         "Deep ping:         FAILED\n",
         "Get info: none\n",
         2},
        {{"--close-mid-answer", "getUsername"},
         {"-U"},
         "",
         "Username:          Get username: .+\n",
         2},
        // Answers later than the client's response time limit.
        {{"--delay-ms", "1500"}, {"-N"}, "", "Component name:    Get component name: .+\n", 2},
    };
    for (const auto& c : cases) {
        Component component(c.component);
        ASSERT_TRUE(component.ready());
        std::vector<std::string> args = {"-p", component.portText()};
        args.insert(args.end(), c.probectl.begin(), c.probectl.end());
        // A short response time limit only where the answers are made late.
        bool late = c.component[0] == "--delay-ms";
        // The lowered limit has to run out before the component's delay of 1500 ms. The other rows
        // keep the normal limit, so that a slow machine does not turn their expected error into a
        // time-out.
        Result r = probectl(args, late ? env({"ZL_MANAGEMENT_TIMEOUT=1"}) : env());
        EXPECT_EQ(r.exitCode, c.status) << c.err;
        // An empty pattern matches only an empty text here, so "" in the table means that nothing
        // may be printed on that stream.
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }
}

// The answers of "-r stats": open management connections and connections accepted so far.
// One limit for the whole run: with answers 1 s late, a 2.5 s limit lets two queries answer and
// cuts the third short; every later one fails at once with its own "timed out" line.
TEST_F(AgainstComponent, TimeoutBoundsAllActionsTogether) {
    start({"--delay-ms", "1000"});
    auto started = Clock::now();
    Result r = run({"--timeout", "2.5", "-N", "-T", "-M", "-P", "-H", "-U", "-D", "-E"});
    const long long ms = msSince(started);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "Component name:    zlsample\nComponent type:    sample\n");
    const std::string timedOut = "timed out: the overall time limit of 2.5 s has passed\n";
    // The labels of failed actions go to standard error together with their messages, so standard
    // output ends cleanly after the two answers that came in time, at about 1 s and 2 s.
    EXPECT_EQ(r.err, "Component uptime:    Component get uptime: " + timedOut +
                         "Process ID:        Get process ID: " + timedOut +
                         "Hostname:          Get remote hostname: " + timedOut +
                         "Username:          Get username: " + timedOut +
                         "Working directory: Get working directory: " + timedOut +
                         "Remote port:       Get remote port: " + timedOut);
    // 100 ms of slack below the 2.5 s limit. A limit applied to each action separately would not
    // cut anything here, as every answer takes about 1 s.
    EXPECT_GE(ms, 2400);
    EXPECT_LT(ms, 6000) << "eight answers 1 s late would take 8 s";
}

// Returns the open connections and the total accepted so far. The query is itself a connection, so
// it counts in both numbers: an otherwise idle component reports 1 open. When the answer cannot be
// read, the test is marked as failed and both numbers are -1.
std::pair<int, long long> managementCounts(const std::string& port) {
    Result r = probectl({"-p", port, "-r", "stats"});
    std::smatch m;
    if (!std::regex_search(r.out, m,
                           std::regex("managementConnections=(\\d+) managementAccepted=(\\d+)"))) {
        ADD_FAILURE() << r.out << r.err;
        return {-1, -1};
    }
    return {std::stoi(m[1]), std::stoll(m[2])};
}

TEST_F(AgainstComponent, PingWhileUpEndsWhenTheComponentStops) {
    start();
    zltest::Process pinging(probectlPath(), {"-p", component->portText(), "--pingWhileUp"}, env());
    // Started before the first count and read after the last, so `elapsed` covers the whole window
    // between them and the limit computed from it is not too small.
    auto start = Clock::now();
    auto first = managementCounts(component->portText());
    // Some samples see a ping cycle in flight; a first connection kept open would show in all.
    int fewestOpen = first.first;
    for (int i = 0; i < 8; ++i)
        fewestOpen = std::min(fewestOpen, managementCounts(component->portText()).first);
    auto last = managementCounts(component->portText());
    long long elapsed = msSince(start);
    ASSERT_TRUE(pinging.running()) << pinging.err();
    // The stats query accounts for 1. Had the pinging process kept its first connection open,
    // every sample would show at least 2 and so would the minimum.
    EXPECT_EQ(fewestOpen, 1) << "only the stats query itself should be open at times";
    // Cycles start at least 20 ms apart; the run's first connection may fall in the window too,
    // and each stats query adds one connection.
    EXPECT_LE(last.second - first.second, elapsed / 20 + 2 + 9);

    component->process().signal(SIGTERM);
    Result r = pinging.wait(kWaitMs);
    EXPECT_EQ(r.exitCode, 2);
    // The success line appears once, no matter how many cycles ran. The end of the component is
    // then reported as a failure of the ping, with status 2.
    EXPECT_EQ(r.out, "Deep ping:         SUCCEEDED\n");
    EXPECT_EQ(r.err.rfind("Ping while up: ", 0), 0u) << r.err;
}

TEST(Encoding, LocaleConversionAndUtf8) {
    // The name holds two characters outside ASCII: u with diaeresis (C3 BC), which Latin-1 has as
    // the single byte FC, and the euro sign (E2 82 AC), which Latin-1 lacks. One tests the
    // conversion, the other its substitute "?".
    Component component({"--name", "Z\xC3\xBCrich \xE2\x82\xAC"});
    ASSERT_TRUE(component.ready());
    zltest::TempDir dir;
    const std::string file = dir.file("out.txt");
    // Longer than what the first run with `-o` leaves of interest at its end, and different from
    // it, so that a file written over without being emptied first would show old text in the
    // comparison.
    zltest::writeFile(file, "an older and much longer content of the file\n\n\n");
    const std::string port = component.portText();
    auto latin1 = env({"LC_ALL=en_US.ISO-8859-1"});

    Result converted = probectl({"-p", port, "-N"}, latin1);
    EXPECT_EQ(converted.out, "Component name:    Z\xFCrich ?\n");
    Result raw = probectl({"-p", port, "-u", "-N"}, latin1);
    EXPECT_EQ(raw.out, "Component name:    Z\xC3\xBCrich \xE2\x82\xAC\n");

    Result toFile = probectl({"-p", port, "-u", "-v", "-o", file, "-N"}, latin1);
    EXPECT_EQ(toFile.exitCode, 0);
    EXPECT_EQ(toFile.out, "");
    // The byte order mark stands in a literal of its own because a hexadecimal escape takes in
    // every hex digit that follows: joined with "Connecting", the C would become part of the last
    // escape.
    EXPECT_EQ(zltest::readFile(file),
              "\xEF\xBB\xBF"
              "Connecting to remote component...\n"
              "Connected to remote component\n"
              "Getting component name...\n"
              "Component name:    Z\xC3\xBCrich \xE2\x82\xAC\n"
              "probectl done\n"
              "Disconnecting from remote component\n"
              "Disconnected from remote component\n");

    Result convertedFile = probectl({"-p", port, "-o", file, "-N"}, latin1);
    // Without `-u` the file gets the locale's bytes and no byte order mark, and nothing remains of
    // the longer UTF-8 content of the run before.
    EXPECT_EQ(zltest::readFile(file), "Component name:    Z\xFCrich ?\n");
    // Errors still reach the terminal.
    Result failing = probectl({"-p", port, "-o", file, "-r", "nope"}, latin1);
    EXPECT_EQ(failing.exitCode, 2);
    EXPECT_EQ(failing.err, "Send request: unknown request type: nope\n");
    // The file is emptied when it is opened, before any action runs, so a run without results
    // leaves it empty instead of keeping the previous content.
    EXPECT_EQ(zltest::readFile(file), "");
}

// --json: standard output holds one JSON object, parsed here; standard error and the exit
// status are what the same run without --json gives.
using Json = nlohmann::json;

// With exceptions turned off, text that is not JSON gives a discarded value, which is not an
// object. The expectation then fails and shows the raw output, where a thrown exception would hide
// it.
Json parsed(const Result& r) {
    Json object = Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(object.is_object()) << r.out;
    return object;
}

TEST_F(AgainstComponent, JsonHoldsEveryResultWithRawValues) {
    start();
    Result r = run({"--json", "-a", "-d", "-I", "limits", "-I", "net", "-r", "echo", "a", "b"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // Not const, so that `[]` with a missing key yields null. The comparison with the expected
    // value then fails in the normal way.
    Json o = parsed(r);
    EXPECT_EQ(o["deepPing"], true);
    EXPECT_EQ(o["name"], "zlsample");
    EXPECT_EQ(o["type"], "sample");
    // Uptime has to be a whole number without sign, while memory may be whole or fractional. The
    // IDs below are compared with strings, the process ID and the port with numbers.
    EXPECT_TRUE(o["uptimeMs"].is_number_unsigned()) << o["uptimeMs"];
    EXPECT_TRUE(o["virtualMemoryMb"].is_number()) << o["virtualMemoryMb"];
    EXPECT_GT(o["virtualMemoryMb"].get<double>(), 0.0);
    EXPECT_TRUE(o["physicalMemoryMb"].is_number()) << o["physicalMemoryMb"];
    EXPECT_EQ(o["physicalId"], "7");
    EXPECT_EQ(o["logicalId"], "9");
    EXPECT_EQ(o["logLevel"], "INFO");
    EXPECT_EQ(o["pid"], component->process().pid());
    EXPECT_EQ(o["port"], component->port());
    EXPECT_EQ(o["workingDirectory"], component->dir().path());
    // Parsed values are compared rather than text, so the order of keys and the spacing do not
    // matter, but a missing or additional key does.
    EXPECT_EQ(o["connections"], Json::parse(R"({
        "senders": [{"name": "feed", "fromHost": "10.0.0.1", "fromPort": 4000,
                     "firstId": "1", "secondId": "2"}],
        "receivers": [{"name": "sink", "fromHost": "", "fromPort": 0, "firstId": "3",
                       "secondId": "4", "listeningOn": ["a", "b"], "slow": false,
                       "disconnectIfSlow": true}]})"));
    EXPECT_EQ(o["info"], Json::parse(R"({"limits": {"max": "10"},
                                        "net": {"port": "15903", "mode": "fast"}})"));
    EXPECT_EQ(o["request"], "a b");
    // The array is there even when nothing failed, so a reader of the object need not check for
    // the key.
    EXPECT_EQ(o["errors"], Json::array());
    for (const char* key : {"componentVersion", "productVersion", "buildNumber", "buildPlatform",
                            "hostname", "username"}) {
        EXPECT_TRUE(o[key].is_string()) << key << ": " << o[key];
    }
}

TEST(JsonOutput, FailuresKeepStandardErrorAndTheStatus) {
    struct {
        std::vector<std::string> component;
        std::vector<std::string> probectl;
        int status;
        // Compared as a whole: a failed action keeps its key with the value null, and an action
        // that was not asked for has no key. A deep ping answered with false is a result and adds
        // nothing to `errors`, although the status is 3.
        Json expected;
    } cases[] = {
        {{"--deep-ping-false"},
         {"-d", "-N"},
         3,
         Json::parse(R"({"deepPing": false, "name": "zlsample", "errors": []})")},
        {{"--fail", "getName=no name", "--fail", "deepPing=sick"},
         {"-d", "-N", "-T"},
         2,
         Json::parse(R"({"deepPing": null, "name": null, "type": "sample", "errors": [
             {"action": "deepPing", "message": "sick"},
             {"action": "name", "message": "no name"}]})")},
        {{},
         {"-r", "nope", "-N"},
         2,
         Json::parse(R"({"name": "zlsample", "request": null, "errors": [
             {"action": "request", "message": "unknown request type: nope"}]})")},
    };
    for (const auto& c : cases) {
        Component component(c.component);
        ASSERT_TRUE(component.ready());
        std::vector<std::string> args = {"-p", component.portText()};
        args.insert(args.end(), c.probectl.begin(), c.probectl.end());
        Result plain = probectl(args);
        // Added in front so that it stays clear of a request's arguments, and after the plain run,
        // so that the two runs differ in this option alone.
        args.insert(args.begin(), "--json");
        Result r = probectl(args);
        EXPECT_EQ(parsed(r), c.expected) << r.out;
        EXPECT_EQ(plain.exitCode, c.status);
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_EQ(r.err, plain.err);
    }
}

TEST(JsonOutput, AConnectionThatNeverCameUpStillGivesAnObject) {
    const zltest::ClosedPort closed;
    const std::string port = closed.text();
    // Both runs use the same port, and it stays closed throughout, so their error texts can be
    // compared word for word.
    Result plain = probectl({"-p", port, "-N", "-d"});
    Result r = probectl({"-p", port, "--json", "-N", "-d"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, plain.err);
    Json o = parsed(r);
    EXPECT_TRUE(o["deepPing"].is_null());
    EXPECT_TRUE(o["name"].is_null());
    // Two actions were asked for, but the failed connection is one error and not one for each
    // action. The assertion stops the test here because the next lines read element 0.
    ASSERT_EQ(o["errors"].size(), 1u) << r.out;
    EXPECT_EQ(o["errors"][0]["action"], "connect");
    EXPECT_EQ(o["errors"][0]["message"].get<std::string>() + "\n", r.err);
}

// With -o the file holds the object alone: no byte order mark even with -u, and the verbose
// lines go to standard error.
TEST(JsonOutput, ToAFile) {
    Component component({"--name", "Z\xC3\xBCrich \xE2\x82\xAC"});
    ASSERT_TRUE(component.ready());
    zltest::TempDir dir;
    const std::string file = dir.file("out.json");
    Result r = probectl({"-p", component.portText(), "--json", "-u", "-v", "-o", file, "-N"},
                        env({"LC_ALL=en_US.ISO-8859-1"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // The verbose lines are all here, but the line with the component's name is not: with `--json`
    // the result appears in the object alone.
    EXPECT_EQ(r.err,
              "Connecting to remote component...\n"
              "Connected to remote component\n"
              "Getting component name...\n"
              "probectl done\n"
              "Disconnecting from remote component\n"
              "Disconnected from remote component\n");
    const std::string text = zltest::readFile(file);
    ASSERT_FALSE(text.empty());
    // A byte order mark would make the first byte EF. Checking the raw text matters, because a
    // parser may skip the mark and hide it.
    EXPECT_EQ(text[0], '{');
    // The name is still UTF-8 although the run's locale is Latin-1, so the euro sign, which that
    // locale cannot express, survives.
    EXPECT_EQ(Json::parse(text)["name"], "Z\xC3\xBCrich \xE2\x82\xAC");
}

}  // namespace
