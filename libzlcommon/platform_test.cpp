/*
 * Runs the path, number, clock, sleep and exit functions against known answers. The string
 * functions go through tables of inputs; the others meet the real system, with a periodic timer
 * disturbing a sleep and a forked child whose end is watched through a pipe. The sleep test puts
 * back the signal disposition and stops the timer it started.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "zlcommon.h"

namespace {

using com::zelto::Platform;

TEST(Dirname, GivesTheDirectoryPartLikeDirname1) {
    // Leading slashes stay: ///a//b// loses its trailing slashes, then b, then the slashes before
    // b, which leaves ///a.
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"a", "."},
        {"a/", "."},
        {"/a", "/"},
        {"/a/", "/"},
        {"//a", "/"},
        {"a/b", "a"},
        {"a//b", "a"},
        {"a/b/", "a"},
        {"///a//b//", "///a"},
        {"./users", "."},
        {"..", "."},
        {"/etc/nginx/users", "/etc/nginx"},
        {"r\xc3\xa9pertoire/users", "r\xc3\xa9pertoire"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Platform::dirname(path), expected) << "'" << path << "'";
    }
}

TEST(Char8ToInt64, ReadsDecimalsWithBlanksAndSignAndSaturates) {
    struct Case {
        const char* text;
        bool skipBlanks;
        long long value;
        size_t consumed;  // where reading stopped
    };
    const Case cases[] = {
        {"42", true, 42, 2},
        {"  \t-17:3", true, -17, 6},
        {"+5", true, 5, 2},
        {" 5", false, 0, 0},
        {"", true, 0, 0},
        {"abc", true, 0, 0},
        {"-", true, 0, 0},
        {"9223372036854775807", true, LLONG_MAX, 19},
        {"-9223372036854775808", true, LLONG_MIN, 20},
        {"9223372036854775808", true, LLONG_MAX, 19},
        {"-9223372036854775809", true, LLONG_MIN, 20},
        {"123456789012345678901234567890x", true, LLONG_MAX, 30},
        {"0012", true, 12, 4},
    };
    for (const Case& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(Platform::char8ToInt64(c.text, &end, c.skipBlanks), c.value) << c.text;
        // A failed read sets end back to the start of the text, so a lone sign counts as 0. Digits
        // past saturation are still consumed, 30 in the longest case.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
        EXPECT_EQ(Platform::char8ToInt64(c.text, nullptr, c.skipBlanks), c.value) << c.text;
    }
}

volatile sig_atomic_t alarms = 0;
void countAlarm(int) {
    alarms = alarms + 1;
}

TEST(Sleep, LastsItsFullTimeEvenWhenSignalsInterruptIt) {
    // A handler without SA_RESTART, firing every 10 ms, interrupts the wait several times.
    struct sigaction action = {}, old = {};
    action.sa_handler = countAlarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    itimerval timer = {{0, 10000}, {0, 10000}}, stopped = {};
    alarms = 0;
    // SIGALRM ends the process by default, so the handler must be in place before the timer
    // starts.
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    unsigned long long start = Platform::sysTime();
    com::zelto::Thread::sleep(120);
    unsigned long long elapsed = Platform::sysTime() - start;

    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(alarms, 2);
    // Both readings round down, but sleep takes its deadline after start was read, so a full wait
    // cannot show as 119.
    EXPECT_GE(elapsed, 120u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(SysTime, NeverGoesBackwards) {
    unsigned long long last = Platform::sysTime();
    for (int i = 0; i < 1000; ++i) {
        unsigned long long now = Platform::sysTime();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(DoExit, EndsAtOnceWithTheStatusWithoutFlushingStandardOutput) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        std::printf("buffered");  // a pipe: held in the stdio buffer
        Platform::doExit(7, 0);
    }
    // While the parent holds a write end, the read below would never see end of file.
    close(out[1]);
    char buffer[64];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // End of file with nothing read: a flush at exit would have sent the text first.
    EXPECT_EQ(n, 0);
}

}  // namespace
