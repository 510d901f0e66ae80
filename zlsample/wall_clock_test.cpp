// The logger past 2038: the time stamps it writes for moments a 32-bit time_t cannot hold, and
// its folder and files when their own time stamps lie that far ahead.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "late_time.h"
#include "logger.h"
#include "process.h"

namespace zlsample {
namespace {

using namespace com::zelto::generic_component;

using zltest::readLines;

// The clock the logger reads in these tests.
WallTime fakeNow{};
WallTime fakeClock() {
    return fakeNow;
}

TEST(LoggerWallClockTest, TimeStampsPastTheThirtyTwoBitLimits) {
    struct Case {
        WallTime now;
        const char* stamp;
    };
    const Case cases[] = {
        {{2147483647, 999999999}, "2038-01-19T03:14:07.999Z"},
        {{zltest::k2038, 0}, "2038-01-19T03:14:08.000Z"},
        {{2159006400, 123456789}, "2038-06-01T12:00:00.123Z"},
        {{zltest::k2040, 500000000}, "2040-01-01T00:00:00.500Z"},
        // 2100 is no leap year: the day after 28 February is 1 March.
        {{4107542399, 0}, "2100-02-28T23:59:59.000Z"},
        {{4107542400, 0}, "2100-03-01T00:00:00.000Z"},
        {{4294967295, 0}, "2106-02-07T06:28:15.000Z"},
        {{zltest::k2106, 1000000}, "2106-02-07T06:28:16.001Z"},
        {{zltest::k2200, 0}, "2200-01-01T00:00:00.000Z"},
    };
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_INFO, fakeClock);
    for (const Case& c : cases) {
        fakeNow = c.now;
        logger.log(LOG_LEVEL_INFO, "at " + std::to_string(c.now.seconds));
    }
    auto got = readLines(dir.file("a.log"));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i],
                  std::string(cases[i].stamp) + " INFO at " + std::to_string(cases[i].now.seconds));
    }
}

TEST(LoggerWallClockTest, TheSystemClockReadsTheWallClock) {
    // Whatever the date: the logger's own clock agrees with the C library's.
    timespec before{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    WallTime now = systemWallTime();
    timespec after{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
    EXPECT_GE(now.seconds, static_cast<std::int64_t>(before.tv_sec));
    EXPECT_LE(now.seconds, static_cast<std::int64_t>(after.tv_sec));
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LT(now.nanoseconds, 1000000000);
}

// Every file written after 2038-01-19 carries such a time stamp: the log folder, the log file
// and a folder below it, opened, switched to and reopened.
TEST(LoggerWallClockTest, FoldersAndFilesStampedPast2038) {
    for (std::int64_t stamp : {zltest::k2040, zltest::k2106, zltest::k2200}) {
        SCOPED_TRACE(stamp);
        zltest::TempDir dir;
        zltest::writeFile(dir.file("a.log"), "old line\n");
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
        zltest::writeFile(dir.file("sub/b.log"), "");
        std::string why;
        for (const char* name : {"a.log", "sub/b.log", "sub", ""}) {
            if (why.empty()) why = zltest::stampFile(dir.file(name), stamp);
        }
        if (!why.empty()) {
            // The file system of $TMPDIR cannot keep the time; 2040 fits every one we run on.
            EXPECT_NE(stamp, zltest::k2040) << why;
            continue;
        }
        LogDir logDir(dir.path());
        Logger logger(logDir, "a.log", LOG_LEVEL_INFO);
        logger.log(LOG_LEVEL_INFO, "appended");
        logger.switchTo("sub/b.log");
        logger.log(LOG_LEVEL_INFO, "switched");
        ASSERT_EQ(std::rename(dir.file("sub/b.log").c_str(), dir.file("sub/b.log.1").c_str()), 0);
        zltest::writeFile(dir.file("sub/b.log"), "");
        ASSERT_EQ(zltest::stampFile(dir.file("sub/b.log"), stamp), "");
        logger.reopen();
        logger.log(LOG_LEVEL_INFO, "reopened");

        auto a = readLines(dir.file("a.log"));
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[1].substr(24), " INFO appended");
        auto rotated = readLines(dir.file("sub/b.log.1"));
        ASSERT_EQ(rotated.size(), 1u);
        EXPECT_EQ(rotated[0].substr(24), " INFO switched");
        auto fresh = readLines(dir.file("sub/b.log"));
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].substr(24), " INFO reopened");
    }
}

}  // namespace
}  // namespace zlsample
