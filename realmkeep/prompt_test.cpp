// The password prompt on a real (pseudo-)terminal and on redirected input.
#include <signal.h>
#include <termios.h>

#include <cstring>

#include <string>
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

bool sameAttributes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag;
}

class PromptTest : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(path, "alice:$h1\n"); }

    // The hash stored for bob, after a run that ended well.
    std::string bobsHash() {
        auto lines = userLines(readFile(path));
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(lines.empty() ? "" : lines[0].first, "bob");
        return lines.empty() ? "" : lines[0].second;
    }

    zltest::TempDir dir;
    const std::string path = dir.file("users");
};

// Echo is off while typing; the first word is the password; nothing follows the prompt; the
// terminal ends as it started, whether echo was on or (already) off.
TEST_F(PromptTest, HiddenInputFirstWordAndTerminalRestored) {
    for (bool echoAtStart : {true, false}) {
        SCOPED_TRACE(echoAtStart ? "echo on at start" : "echo off at start");
        writeFile(path, "alice:$h1\n");
        struct termios initial = rktest::defaultTerminal();
        if (!echoAtStart) initial.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        PtyProcess p({path, "bob"}, initial);
        ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
        ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
        p.type("  two words\n");
        auto r = p.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kPrompt);
        EXPECT_TRUE(sameAttributes(p.attributes(), initial));
        auto ok = rktest::bcryptAccepts({{"two", bobsHash()}, {"two words", bobsHash()}});
        EXPECT_TRUE(ok[0]);
        EXPECT_FALSE(ok[1]);
    }
}

TEST_F(PromptTest, EndOfInputGivesTheEmptyPassword) {
    struct termios initial = rktest::defaultTerminal();
    // An empty password argument prompts as if there were none.
    PtyProcess p({path, "bob", ""}, initial);
    ASSERT_TRUE(p.waitForOutput(kPrompt, kWaitMs)) << p.output();
    ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
    p.type(std::string(1, static_cast<char>(initial.c_cc[VEOF])));
    auto r = p.wait(kWaitMs);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(sameAttributes(p.attributes(), initial));
    EXPECT_TRUE(rktest::bcryptAccepts({{"", bobsHash()}})[0]);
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
        EXPECT_EQ(readFile(path), "alice:$h1\n");
    }
}

TEST_F(PromptTest, RedirectedInputGivesItsFirstWord) {
    const struct {
        std::string input, password;
    } cases[] = {{" first second\nthird\n", "first"}, {"", ""}};
    for (const auto& c : cases) {
        zltest::RunOptions options;
        options.input = c.input;
        auto r = rktest::runRealmkeep({path, "bob"}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kPrompt);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(rktest::bcryptAccepts({{c.password, bobsHash()}})[0]) << c.input;
    }
}

}  // namespace
