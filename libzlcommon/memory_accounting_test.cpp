#include "zlcommon/memory_accounting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    for (auto& t : threads) t.join();
    zl::MemoryStats after = zl::memoryStats();
    const uint64_t blocks = uint64_t{kThreads} * kRounds;
    EXPECT_EQ(after.allocatedBlocks - before.allocatedBlocks, blocks);
    EXPECT_EQ(after.freedBlocks - before.freedBlocks, blocks);
    EXPECT_EQ(after.allocatedBytes - before.allocatedBytes, blocks * 24);
    EXPECT_EQ(after.freedBytes - before.freedBytes, blocks * 24);
}

TEST(MemoryReport, IsOneLineWithEveryCounter) {
    zl::MemoryStats s;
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
    char small[16];
    n = zl::formatMemoryReport(s, small, sizeof small);
    EXPECT_EQ(n, 15u);
    EXPECT_STREQ(small, "zl memory: allo");
}

TEST(MemoryTracking, IsOnForAnyValueButEmptyAndZero) {
    const char* saved = getenv("ZL_MEMORY_TRACKING");
    std::string keep = saved ? saved : "";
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
    testing::internal::CaptureStderr();
    zl_outOfMemory();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Out of memory: an allocation failed\n");
}

}  // namespace
