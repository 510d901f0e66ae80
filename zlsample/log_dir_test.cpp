#include "log_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "process.h"

namespace zlsample {
namespace {

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

TEST(LogDirTest, AcceptsPathsInsideAndRefusesEveryWayOut) {
    zltest::TempDir outside;
    zltest::TempDir top;
    std::string logs = top.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((logs + "/sub").c_str(), 0700), 0);
    zltest::writeFile(logs + "/existing.log", "");
    zltest::writeFile(outside.file("victim"), "");
    ASSERT_EQ(symlink(outside.path().c_str(), (logs + "/outlink").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("victim").c_str(), (logs + "/victim.log").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("new").c_str(), (logs + "/dangling.log").c_str()), 0);
    ASSERT_EQ(symlink((logs + "/existing.log").c_str(), (logs + "/inner.log").c_str()), 0);
    std::string dir = real(logs);

    LogDir logDir(logs + "/sub/..");
    EXPECT_EQ(logDir.path(), dir);

    struct Accepted {
        std::string requested, expected;
    };
    const Accepted accepted[] = {
        {"new.log", dir + "/new.log"},
        {dir + "/abs.log", dir + "/abs.log"},
        {"sub/deeper.log", dir + "/sub/deeper.log"},
        {"sub/../up.log", dir + "/up.log"},
        {"inner.log", dir + "/existing.log"},  // a link that stays inside
    };
    for (const auto& test : accepted) {
        SCOPED_TRACE(test.requested);
        EXPECT_EQ(logDir.resolve(test.requested), test.expected);
    }

    struct Refused {
        std::string requested, reason;
    };
    const Refused refused[] = {
        {"../escape.log", "outside the log directory"},
        {"sub/../../escape.log", "outside the log directory"},
        {outside.file("abs.log"), "outside the log directory"},
        {"outlink/x.log", "outside the log directory"},
        {"victim.log", "outside the log directory"},
        {"dangling.log", "dangling symbolic link"},
        {"sub", "not a regular file"},
        {"..", "not a file name"},
        {"sub/", "not a file name"},
        {"", "empty path"},
        {"nodir/x.log", "directory"},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.requested);
        try {
            logDir.resolve(test.requested);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(
                          "refused log file " + test.requested + ": " + test.reason, 0),
                      0u)
                << e.what();
        }
    }
}

TEST(LogDirTest, ALogDirectoryThatIsNoDirectoryIsRefused) {
    zltest::TempDir top;
    zltest::writeFile(top.file("file"), "");
    EXPECT_THROW(LogDir(top.file("file")), std::runtime_error);
    EXPECT_THROW(LogDir(top.file("missing")), std::runtime_error);
}

}  // namespace
}  // namespace zlsample
