/*
 * Runs a Logger on real files in temporary folders and reads them back to check filtering, audit
 * lines, switching, reopening, failed opens, escaping and concurrent writers. The files can be
 * read while the logger is still open, because a line is handed to write() before the logging call
 * returns. The real clock is used, so time stamps are cut off or matched by a pattern, not
 * compared. The LogDir is declared before the Logger, which keeps a reference to it and must be
 * destroyed first.
 */
#include "logger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace zlsample {
namespace {

using namespace com::zelto::generic_component;

using zltest::readLines;

TEST(LoggerTest, WritesTimestampedLinesAtOrAboveItsLevel) {
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_INFO);
    logger.log(LOG_LEVEL_DEBUG, "hidden");
    logger.log(LOG_LEVEL_INFO, "shown");
    logger.log(LOG_LEVEL_ERROR, "also shown");
    logger.setLevel(LOG_LEVEL_OFF);
    logger.log(LOG_LEVEL_CRIT, "hidden when off");
    EXPECT_EQ(logger.level(), LOG_LEVEL_OFF);

    // Two lines are left: DEBUG lies below INFO, and a threshold of OFF stops even CRIT.
    auto got = readLines(dir.file("a.log"));
    ASSERT_EQ(got.size(), 2u);
    std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO shown)");
    EXPECT_TRUE(std::regex_match(got[0], shape)) << got[0];
    // The time stamp is 24 characters long: 10 for the date, 1 for the T, 12 for the time with
    // milliseconds and 1 for the Z.
    EXPECT_EQ(got[1].substr(24), " ERROR also shown");
}

// The audit trail is written at every threshold, OFF included, and escaped like any line.
TEST(LoggerTest, AuditLinesAreWrittenWhateverTheLevel) {
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_OFF);
    logger.log(LOG_LEVEL_CRIT, "hidden when off");
    logger.audit("audit: shutdown {\"reason\":\"x\"}: ok");
    // Audit lines are INFO, which log() would drop at this threshold; audit() does not ask.
    logger.setLevel(LOG_LEVEL_ERROR);
    logger.audit("audit: a\nb");
    auto got = readLines(dir.file("a.log"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(24), " INFO audit: shutdown {\"reason\":\"x\"}: ok");
    EXPECT_EQ(got[1].substr(24), " INFO audit: a\\x0ab");
}

TEST(LoggerTest, SwitchingAndReopeningFollowTheFileByName) {
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_INFO);
    logger.log(LOG_LEVEL_INFO, "one");
    logger.switchTo("b.log");
    logger.log(LOG_LEVEL_INFO, "two");
    EXPECT_EQ(logger.path(), logDir.path() + "/b.log");

    // logrotate: the file is renamed, then the component is told to reopen.
    ASSERT_EQ(std::rename(dir.file("b.log").c_str(), dir.file("b.log.1").c_str()), 0);
    logger.log(LOG_LEVEL_INFO, "three");  // still into the renamed file
    logger.reopen();
    logger.log(LOG_LEVEL_INFO, "four");

    auto a = readLines(dir.file("a.log"));
    auto rotated = readLines(dir.file("b.log.1"));
    auto fresh = readLines(dir.file("b.log"));
    ASSERT_EQ(a.size(), 1u);
    // "two" was written before the rename and "three" after it, since the open descriptor follows
    // the file and not its name.
    ASSERT_EQ(rotated.size(), 2u);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(a[0].find("one"), std::string::npos);
    EXPECT_NE(rotated[1].find("three"), std::string::npos);
    EXPECT_NE(fresh[0].find("four"), std::string::npos);
}

TEST(LoggerTest, AFileThatCannotBeOpenedLeavesTheLoggerAsItWas) {
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_INFO);
    // The walk stops at the missing folder, before install() is reached, so both the descriptor
    // and the name stay as they were.
    EXPECT_THROW(logger.switchTo("missing/dir/b.log"), std::runtime_error);
    logger.log(LOG_LEVEL_INFO, "still here");
    EXPECT_EQ(logger.path(), logDir.path() + "/a.log");
    EXPECT_EQ(readLines(dir.file("a.log")).size(), 1u);
    EXPECT_THROW(Logger(logDir, "missing/x.log", LOG_LEVEL_INFO), std::runtime_error);
    // A reopen that finds something else in the file's place keeps the open file.
    ASSERT_EQ(std::rename(dir.file("a.log").c_str(), dir.file("a.log.1").c_str()), 0);
    // Nobody reads this FIFO, so the reopen fails at once instead of waiting, and the logger keeps
    // writing to the file now named a.log.1.
    ASSERT_EQ(mkfifo(dir.file("a.log").c_str(), 0600), 0);
    EXPECT_THROW(logger.reopen(), std::runtime_error);
    logger.log(LOG_LEVEL_INFO, "kept");
    EXPECT_EQ(readLines(dir.file("a.log.1")).size(), 2u);
}

TEST(LoggerTest, ControlCharactersInTheTextCannotMakeUpLines) {
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_INFO);
    // The line feed, the carriage return and the escape character each come out as a backslash, an
    // x and two hex digits, so the text stays on one line.
    logger.log(LOG_LEVEL_INFO, "reason\n2026-01-01T00:00:00.000Z CRIT forged\r\x1b[2J");
    auto got = readLines(dir.file("a.log"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(24),
              " INFO reason\\x0a2026-01-01T00:00:00.000Z CRIT forged\\x0d\\x1b[2J");
}

TEST(LoggerTest, LinesOfConcurrentWritersStayWhole) {
    zltest::TempDir dir;
    LogDir logDir(dir.path());
    Logger logger(logDir, "a.log", LOG_LEVEL_INFO);
    const int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                logger.log(LOG_LEVEL_INFO,
                           "writer " + std::to_string(t) + " " + std::string(100, 'x'));
                // Writer 0 switches after its 101st line (i = 100) while the others go on, so
                // their lines may land in either file.
                if (i == kLines / 2 && t == 0) logger.switchTo("b.log");
            }
        });
    // All writers must be done before the files are counted and before the logger they use is
    // destroyed.
    for (auto& t : threads) t.join();
    auto all = readLines(dir.file("a.log"));
    auto more = readLines(dir.file("b.log"));
    all.insert(all.end(), more.begin(), more.end());
    // 4 writers with 200 lines each make 800 over both files together: the switch may neither lose
    // a line nor write one twice.
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
    std::regex shape(R"(\S+ INFO writer \d x{100})");
    for (const auto& line : all) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
}  // namespace zlsample
