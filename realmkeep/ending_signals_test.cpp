#include "ending_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace realmkeep {
namespace {

// Where the child's cleanups and handlers report, one letter each.
int reportFd = -1;

void report(char letter) noexcept {
    if (write(reportFd, &letter, 1) != 1) _exit(99);
}
void outerCleanup() noexcept {
    report('O');
}
void innerCleanup() noexcept {
    report('I');
}
void ownHandler(int) {
    report('H');
}

enum class Arrangement { kGuard, kNested, kIgnored, kOwnHandler, kGuardGone };

// Arranges `arrangement` in a child that then gets `sig`: what its cleanups reported, and how it
// ended.
std::pair<std::string, int> runChild(Arrangement arrangement, int sig) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        reportFd = fds[1];
        if (arrangement == Arrangement::kIgnored) signal(sig, SIG_IGN);
        if (arrangement == Arrangement::kOwnHandler) signal(sig, ownHandler);
        {
            EndingSignalGuard outer(outerCleanup);
            if (arrangement == Arrangement::kNested) {
                EndingSignalGuard inner(innerCleanup);
                raise(sig);
            } else if (arrangement != Arrangement::kGuardGone) {
                raise(sig);
            }
        }
        if (arrangement == Arrangement::kGuardGone) raise(sig);
        _exit(0);
    }
    close(fds[1]);
    std::string reported;
    char c;
    while (read(fds[0], &c, 1) == 1) reported += c;
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return {reported, WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status)};
}

// An ending signal runs the cleanup of every guard alive, newest first, then ends the process
// by that signal; a signal ignored or handled before stays so, and a guard gone leaves the
// default action.
TEST(EndingSignalGuard, CleansUpThenEndsAsTheSignalWould) {
    const struct {
        const char* what;
        Arrangement arrangement;
        std::string reported;
        bool ended;
    } cases[] = {
        {"one guard", Arrangement::kGuard, "O", true},
        {"nested guards", Arrangement::kNested, "IO", true},
        {"ignored before", Arrangement::kIgnored, "", false},
        {"own handler before", Arrangement::kOwnHandler, "H", false},
        {"guard gone", Arrangement::kGuardGone, "", true},
    };
    for (const auto& c : cases) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(sig));
            auto [reported, ending] = runChild(c.arrangement, sig);
            EXPECT_EQ(reported, c.reported);
            EXPECT_EQ(ending, c.ended ? sig : 0);
        }
    }
}

}  // namespace
}  // namespace realmkeep
