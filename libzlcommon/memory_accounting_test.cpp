/*
 * Feeds the counting functions directly and reads the effect through memoryStats, then checks the
 * report line, the tracking switch and the out-of-memory message. The counters belong to the whole
 * process and only grow, apart from the live count, so the tests compare snapshots taken before
 * and after. The last tests replace descriptor 2 and change the handling of SIGPIPE, both shared
 * by the process, and must put them back before they end.
 */
#include "zlcommon/memory_accounting.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "zlcommon.h"

namespace {

TEST(MemoryAccounting, CountsBytesBlocksLiveAndPeak) {
    zl::MemoryStats before = zl::memoryStats();
    countMemoryAllocated(100);
    countMemoryAllocated(50);
    countMemoryFreed(100);
    zl::MemoryStats after = zl::memoryStats();
    EXPECT_EQ(after.allocatedBytes - before.allocatedBytes, 150u);
    EXPECT_EQ(after.allocatedBlocks - before.allocatedBlocks, 2u);
    EXPECT_EQ(after.freedBytes - before.freedBytes, 100u);
    EXPECT_EQ(after.freedBlocks - before.freedBlocks, 1u);
    EXPECT_EQ(after.liveBytes, before.liveBytes + 50);
    // The live count reached 150 above its start before the 100 bytes were released. An earlier
    // peak may have been higher still, so this is only a lower bound.
    EXPECT_GE(after.peakBytes, before.liveBytes + 150);
    countMemoryFreed(50);
    EXPECT_EQ(zl::memoryStats().liveBytes, before.liveBytes);
}

TEST(MemoryAccounting, LosesNothingWhenThreadsCountAtOnce) {
    const int kThreads = 4, kRounds = 20000;
    zl::MemoryStats before = zl::memoryStats();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                countMemoryAllocated(24);
                countMemoryFreed(24);
            }
        });
    }
    // Joining first makes sure that every thread's updates are in the second snapshot.
    for (auto& t : threads) t.join();
    zl::MemoryStats after = zl::memoryStats();
    // 4 threads times 20000 rounds make 80000 blocks and, at 24 bytes each, 1920000 bytes. A
    // single lost update would break the equality.
    const uint64_t blocks = uint64_t{kThreads} * kRounds;
    EXPECT_EQ(after.allocatedBlocks - before.allocatedBlocks, blocks);
    EXPECT_EQ(after.freedBlocks - before.freedBlocks, blocks);
    EXPECT_EQ(after.allocatedBytes - before.allocatedBytes, blocks * 24);
    EXPECT_EQ(after.freedBytes - before.freedBytes, blocks * 24);
}

TEST(MemoryAccounting, ASnapshotNeverShowsMoreFreedThanAllocated) {
    // One thread makes and releases large blocks as fast as it can, so that between any two
    // loads of a snapshot a whole block may come and go.
    std::atomic<bool> stop{false};
    std::thread churn([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            // Only the counters move; no memory is allocated. At 64 MiB a step, a snapshot that
            // mixed two moments in the wrong order would show a large excess of freed bytes.
            countMemoryAllocated(64u << 20);
            countMemoryFreed(64u << 20);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    long snapshots = 0, inconsistent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The clock is read once per 1000 snapshots, so that nearly all the time goes into taking
        // them.
        for (int i = 0; i < 1000; ++i, ++snapshots) {
            zl::MemoryStats s = zl::memoryStats();
            if (s.freedBytes > s.allocatedBytes || s.freedBlocks > s.allocatedBlocks) {
                ++inconsistent;
            }
        }
    }
    // The thread loops until it sees this flag, so it must be set before the join.
    stop = true;
    churn.join();
    EXPECT_EQ(inconsistent, 0) << "of " << snapshots << " snapshots";
}

TEST(MemoryReport, IsOneLineWithEveryCounter) {
    zl::MemoryStats s;
    // The largest 64-bit value has 20 digits, exactly what the writer's digit buffer holds. The
    // fields need not agree with each other, since the formatter prints them as given.
    s.allocatedBytes = 18446744073709551615ULL;
    s.allocatedBlocks = 3;
    s.freedBytes = 0;
    s.freedBlocks = 2;
    s.liveBytes = 4096;
    s.peakBytes = 8192;
    char line[256];
    size_t n = zl::formatMemoryReport(s, line, sizeof line);
    EXPECT_EQ(std::string(line, n),
              "zl memory: allocated 18446744073709551615 bytes in 3 blocks, freed 0 bytes in 2 "
              "blocks, live 4096 bytes, peak 8192 bytes\n");
    // Sixteen bytes leave room for 15 characters and the NUL; the rest of the line is dropped, and
    // the returned length counts only what was kept.
    char small[16];
    n = zl::formatMemoryReport(s, small, sizeof small);
    EXPECT_EQ(n, 15u);
    EXPECT_STREQ(small, "zl memory: allo");
}

TEST(MemoryTracking, IsOnForAnyValueButEmptyAndZero) {
    const char* saved = getenv("ZL_MEMORY_TRACKING");
    std::string keep = saved ? saved : "";
    // "00" counts as on because the whole value is compared with "0", not read as a number.
    const std::pair<const char*, int> cases[] = {{nullptr, 0}, {"", 0},    {"0", 0},
                                                 {"1", 1},     {"yes", 1}, {"00", 1}};
    for (const auto& [value, expected] : cases) {
        if (value) {
            setenv("ZL_MEMORY_TRACKING", value, 1);
        } else {
            unsetenv("ZL_MEMORY_TRACKING");
        }
        EXPECT_EQ(checkMemoryTrackingEnabled() != 0, expected != 0) << (value ? value : "unset");
    }
    if (saved) {
        setenv("ZL_MEMORY_TRACKING", keep.c_str(), 1);
    } else {
        unsetenv("ZL_MEMORY_TRACKING");
    }
}

TEST(OutOfMemory, WritesOneLineToStandardErrorAndReturns) {
    // The capture redirects descriptor 2 itself, so it also catches text sent with write(2) past
    // stdio.
    testing::internal::CaptureStderr();
    zl_outOfMemory();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Out of memory: an allocation failed\n");
}

// Standard error replaced for the life of the object, then given back.
class StandardErrorReplaced {
  public:
    // The duplicate is made before `arrange` runs, since that may close descriptor 2. The
    // destructor copies it back to number 2 and then closes the spare.
    explicit StandardErrorReplaced(const std::function<void()>& arrange) : saved_(dup(2)) {
        arrange();
    }
    ~StandardErrorReplaced() {
        dup2(saved_, 2);
        close(saved_);
    }

  private:
    int saved_;
};

void closeStandardError() {
    close(2);
}
void brokenPipeAsStandardError() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the read end closed, a write to the pipe fails with EPIPE and raises SIGPIPE.
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
}

// `read` fills the set to look in: sigpending fits as it is, and blockedSet gives the signal mask
// the same shape.
bool sigpipeIn(int (*read)(sigset_t*)) {
    sigset_t set;
    read(&set);
    return sigismember(&set, SIGPIPE) == 1;
}
int blockedSet(sigset_t* set) {
    // With a null new set the mask is only read, and SIG_BLOCK has no effect.
    return pthread_sigmask(SIG_BLOCK, nullptr, set);
}

TEST(OutOfMemory, KeepsErrnoWhenTheReportCannotBeWritten) {
    struct Case {
        const char* what;
        void (*arrange)();
    };
    const Case cases[] = {{"standard error closed", closeStandardError},
                          {"standard error a pipe without a reader", brokenPipeAsStandardError}};
    // With SIGPIPE ignored, the broken pipe shows up only as an error of write, so this test looks
    // at errno alone.
    signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        StandardErrorReplaced replaced(c.arrange);
        // A value that neither failed write sets: a closed descriptor gives EBADF and the broken
        // pipe EPIPE.
        errno = ENOMEM;
        zl_outOfMemory();
        EXPECT_EQ(errno, ENOMEM) << c.what;
    }
    signal(SIGPIPE, SIG_DFL);
}

TEST(OutOfMemory, ABrokenPipeNeverEndsTheProcessAndLeavesTheSignalStateAsItWas) {
    struct Case {
        const char* what;
        bool blockedBefore, pendingBefore;
    };
    // A signal stays pending only while it is blocked, so there is no row that is pending but
    // unblocked.
    const Case cases[] = {
        {"SIGPIPE at its default, unblocked", false, false},
        {"SIGPIPE blocked by the caller", true, false},
        {"SIGPIPE blocked and already pending", true, true},
    };
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.blockedBefore) pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
        // The signal is blocked here, so raise leaves it pending instead of ending the process.
        if (c.pendingBefore) raise(SIGPIPE);
        {
            StandardErrorReplaced replaced(brokenPipeAsStandardError);
            errno = ENOMEM;
            zl_outOfMemory();  // the default action of SIGPIPE would end the test here
            EXPECT_EQ(errno, ENOMEM);
        }
        EXPECT_EQ(sigpipeIn(blockedSet), c.blockedBefore);
        // Ours is discarded; one that was there before stays for the program to handle.
        EXPECT_EQ(sigpipeIn(sigpending), c.pendingBefore);
        const timespec noWait{0, 0};
        // Takes a signal still pending from the third row; unblocking it first would deliver it
        // and end the process. With none pending, the zero timeout returns at once.
        sigtimedwait(&pipeOnly, nullptr, &noWait);
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    }
}

}  // namespace
