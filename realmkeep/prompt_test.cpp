// The password prompt on a real (pseudo-)terminal and on redirected input.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using rktest::PtyProcess;
using rktest::userLines;
using zltest::readFile;
using zltest::writeFile;

const int kWaitMs = 20000;
const char kPrompt[] = "Enter the password for bob: ";
const char kRetype[] = "Re-type the password for bob: ";
const char kErrorHead[] = "An error occurred processing authentication file: ";
const char kPrefix[] = "RealmKeep add/edit user - ";

bool sameAttributes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag;
}

// The end-of-file character of a terminal with these attributes.
std::string endOfInput(const struct termios& t) {
    return std::string(1, static_cast<char>(t.c_cc[VEOF]));
}

class PromptTest : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(path, before); }

    // The hash stored for bob, after a run that ended well.
    std::string bobsHash() {
        auto lines = userLines(readFile(path));
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(lines.empty() ? "" : lines[0].first, "bob");
        return lines.empty() ? "" : lines[0].second;
    }

    zltest::TempDir dir;
    const std::string path = dir.file("users");
    const std::string before = "alice:$h1\n";
};

// Echo is off while typing; the whole line is the password, asked for twice; each hidden input
// ends with a line break; the terminal ends as it started, whether echo was on or (already) off.
TEST_F(PromptTest, HiddenWholeLineTypedTwiceAndTerminalRestored) {
    const std::string typed = "  correct horse battery staple";
    for (bool echoAtStart : {true, false}) {
        SCOPED_TRACE(echoAtStart ? "echo on at start" : "echo off at start");
        writeFile(path, before);
        struct termios initial = rktest::defaultTerminal();
        if (!echoAtStart) initial.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        PtyProcess p({path, "bob"}, initial);
        ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
        ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
        p.type(typed + "\n");
        ASSERT_TRUE(p.waitForOutput(kRetype, kWaitMs)) << p.output();
        p.type(typed + "\n");
        auto r = p.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string(kPrompt) + "\r\n" + kRetype + "\r\n");
        EXPECT_TRUE(sameAttributes(p.attributes(), initial));
        auto ok = rktest::bcryptAccepts({{typed, bobsHash()}, {"correct", bobsHash()}});
        EXPECT_TRUE(ok[0]);
        EXPECT_FALSE(ok[1]);
    }
}

// An empty entry or a second entry that differs stores nothing; the terminal is restored.
TEST_F(PromptTest, EmptyOrMismatchedEntriesAreRefused) {
    const struct termios initial = rktest::defaultTerminal();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> entries;  // the second after the second prompt
        std::string output, message;
    };
    const std::string retyped = std::string(kPrompt) + "\r\n" + kRetype + "\r\n";
    const std::string once = std::string(kPrompt) + "\r\n";
    const Case cases[] = {
        {{path, "bob"},
         {"secret\n", "Secret\n"},
         retyped,
         "the passwords typed for bob do not match"},
        {{path, "bob"},
         {"secret\n", "secret \n"},
         retyped,
         "the passwords typed for bob do not match"},
        {{path, "bob"}, {"\n"}, once, "the password for bob is empty"},
        // An empty password argument prompts as if there were none.
        {{path, "bob", ""}, {endOfInput(initial)}, once, "the password for bob is empty"},
        {{"-c", path, "bob"}, {endOfInput(initial)}, once, "the password for bob is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.entries));
        PtyProcess p(c.args, initial);
        ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
        ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
        p.type(c.entries[0]);
        if (c.entries.size() > 1) {
            ASSERT_TRUE(p.waitForOutput(kRetype, kWaitMs)) << p.output();
            p.type(c.entries[1]);
        }
        auto r = p.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, 1);
        // Standard error shares the terminal: the message follows the prompts, then the usage.
        EXPECT_EQ(r.out.substr(0, r.out.find("\r\n\r\nZelto realmkeep")),
                  c.output + kErrorHead + kPrefix + c.message);
        EXPECT_TRUE(sameAttributes(p.attributes(), initial));
        EXPECT_EQ(readFile(path), before);
    }
}

// A check asks once: there is nothing to store that a typing error could spoil.
TEST_F(PromptTest, VerifyAsksOnceOnTheTerminal) {
    ASSERT_EQ(rktest::runRealmkeep({path, "bob", "right one"}).exitCode, 0);
    const std::string stored = readFile(path);
    const struct {
        std::string typed;
        int exitCode;
        std::string result;
    } cases[] = {
        {"right one\n", 0, "Password for user bob correct\r\n"},
        {"right\n", 3, "Password for user bob does not match\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const struct termios initial = rktest::defaultTerminal();
        PtyProcess p({"-v", path, "bob"}, initial);
        ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
        ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
        p.type(c.typed);
        auto r = p.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, std::string(kPrompt) + "\r\n" + c.result);
        EXPECT_TRUE(sameAttributes(p.attributes(), initial));
    }
    EXPECT_EQ(readFile(path), stored);
}

TEST_F(PromptTest, SignalDuringThePromptRestoresTheTerminalAndEndsTheRun) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        struct termios initial = rktest::defaultTerminal();
        PtyProcess p({path, "bob"}, initial);
        ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
        ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
        kill(p.pid(), sig);
        auto r = p.wait(kWaitMs);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.termSignal, sig);
        EXPECT_TRUE(sameAttributes(p.attributes(), initial));
        EXPECT_EQ(readFile(path), before);
    }
}

// Redirected input is read once: its first line, whole, is the password, without its line end.
TEST_F(PromptTest, RedirectedInputGivesItsFirstLine) {
    const struct {
        std::string input, password, notPassword;
    } cases[] = {
        {"correct horse battery staple\nsecond line\n", "correct horse battery staple", "correct"},
        {" \tblanks at both ends \r\n", " \tblanks at both ends ", " \tblanks at both ends \r"},
        {"inner\rreturn\n", "inner\rreturn", "inner"},
        {"no line end", "no line end", "no"},
        {"p\xc3\xa4ss\xff\n", "p\xc3\xa4ss\xff", "p\xc3\xa4ss\xff\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        writeFile(path, before);
        zltest::RunOptions options;
        options.input = c.input;
        auto r = rktest::runRealmkeep({path, "bob"}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kPrompt);
        EXPECT_EQ(r.err, "");
        auto ok = rktest::bcryptAccepts({{c.password, bobsHash()}, {c.notPassword, bobsHash()}});
        EXPECT_TRUE(ok[0]);
        EXPECT_FALSE(ok[1]);
    }
}

// What README and the manual page give as the way to keep the password off the command line.
TEST_F(PromptTest, PasswordPipedByTheShell) {
    const std::string password = "from a script";
    std::vector<std::string> shell = {"sh", "-c", "pw=$1; shift; printf '%s\\n' \"$pw\" | \"$@\"",
                                      "sh", password};
    auto r = rktest::runRealmkeepBehind(shell, {path, "bob"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(rktest::bcryptAccepts({{password, bobsHash()}})[0]);
}

TEST_F(PromptTest, RedirectedInputWithoutAPasswordIsRefused) {
    const struct {
        std::string input, message;
    } cases[] = {
        {"", "the password for bob is empty"},
        {"\n", "the password for bob is empty"},
        {"\r\nsecond line\n", "the password for bob is empty"},
        {std::string(4096, 'x') + "\n", "the password for bob is longer than 4095 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 20)));
        for (const char* create : {"", "-c"}) {
            zltest::RunOptions options;
            options.input = c.input;
            std::vector<std::string> args = {path, "bob"};
            if (*create) args.push_back(create);
            auto r = rktest::runRealmkeep(args, options);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, kErrorHead + (kPrefix + c.message) + "\n");
            EXPECT_EQ(r.out.rfind(kPrompt, 0), 0u) << r.out;
            EXPECT_EQ(readFile(path), before);
        }
    }
}

// The typed password is wiped from the process's memory once it is hashed: checked while the
// run waits for a lock the test holds, after the hash was made and before the file is written.
TEST_F(PromptTest, TypedPasswordLeavesNoCopyInMemory) {
    const std::string marker = "Wipe-Check-7f31c2a9-pass phrase";
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Create mode takes the lock only to write, after the prompt.
    PtyProcess p({"-c", path, "bob"}, rktest::defaultTerminal());
    ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
    ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
    p.type(marker + "\n");
    ASSERT_TRUE(p.waitForOutput(kRetype, kWaitMs)) << p.output();
    // Shows that the search finds the password where it is: the first entry, still needed.
    int found = rktest::memoryHolds(p.pid(), marker);
    if (found < 0) {
        close(held);
        GTEST_SKIP() << "the process's memory can't be read here";
    }
    EXPECT_EQ(found, 1);
    p.type(marker + "\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (found != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        found = rktest::memoryHolds(p.pid(), marker);
    }
    EXPECT_EQ(found, 0);
    close(held);
    auto r = p.wait(kWaitMs);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(rktest::bcryptAccepts({{marker, bobsHash()}})[0]);
}

}  // namespace
