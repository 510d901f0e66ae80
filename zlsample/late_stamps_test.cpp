// zlsample as a real process (under qemu-arm in the armhf build) in a log folder whose time
// stamps lie past 2038, as every folder and file written after 2038-01-19 will: it starts, logs,
// and moves and reopens its log file there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "late_time.h"
#include "process.h"
#include "zlclient.h"

namespace {

using namespace com::zelto::generic_component;

// Gives an empty string when the path cannot be resolved, so the folder must exist before the
// call.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each round stamps a prepared log folder, starts the program on it and drives it through the
// management client: switch the file, rotate it, reopen it, change the level, stop.
TEST(ZlsampleLateStampsTest, LogsIntoAFolderAndFilesStampedPast2038) {
    for (std::int64_t stamp : {zltest::k2040, zltest::k2106}) {
        SCOPED_TRACE(stamp);
        zltest::TempDir dir;
        const std::string logs = dir.file("logs");
        ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((logs + "/sub").c_str(), 0755), 0);
        zltest::writeFile(logs + "/zlsample.log", "old line\n");
        zltest::writeFile(logs + "/sub/next.log", "");
        std::string why;
        // Everything inside the folders exists by now: creating an entry after its folder is
        // stamped would set the folder's modification time back to the present.
        for (const std::string& path :
             {logs + "/zlsample.log", logs + "/sub/next.log", logs + "/sub", logs}) {
            if (why.empty()) why = zltest::stampFile(path, stamp);
        }
        // A stamp that cannot be set fails the test for k2040; for the other value only that round
        // is skipped.
        if (!why.empty()) {
            EXPECT_NE(stamp, zltest::k2040) << why;
            continue;
        }

        const int port = zltest::freePort();
        zltest::RunOptions options;
        options.workDir = dir.path();
        zltest::Process sample(zltest::programPath("zlsample/zlsample"),
                               {"--port", std::to_string(port), "--log-dir", logs}, options);
        ASSERT_TRUE(zltest::waitForPort(port, 30000)) << sample.err();
        GenericComponentManagement* connection = connectToGenericComponentWithTimeout(
            "127.0.0.1", static_cast<unsigned short>(port), 10000);
        // Declared after the process, so when a failed ASSERT returns early the client disconnects
        // before the process object is destroyed.
        std::unique_ptr<GenericComponentManagement, void (*)(GenericComponentManagement*)> m(
            connection, disconnectFromGenericComponent);

        // The program resolves its log folder with realpath and shows that path in its replies, so
        // the expected text is built from the resolved one.
        const std::string next = realPath(logs) + "/sub/next.log";
        EXPECT_EQ(m->doRequest("setLogFile", {"sub/next.log"}, ""), "log file is now " + next);
        // The program's open descriptor stays on the renamed file, which is why the line about the
        // switch is later looked for under the ".1" name.
        ASSERT_EQ(std::rename(next.c_str(), (next + ".1").c_str()), 0);
        // Puts a late-stamped file under the old name, so that reopenLog meets an existing file
        // instead of creating one with a present-day stamp.
        zltest::writeFile(next, "");
        ASSERT_EQ(zltest::stampFile(next, stamp), "");
        EXPECT_EQ(m->doRequest("reopenLog", {}, ""), "reopened log file " + next);
        m->setLogLevel(LOG_LEVEL_DEBUG);

        const std::string first = zltest::readFile(logs + "/zlsample.log");
        // rfind from position 0 matches only at the very start: the old line still comes first, so
        // the file was appended to and not truncated.
        EXPECT_EQ(first.rfind("old line\n", 0), 0u) << first;
        EXPECT_TRUE(contains(first, " INFO log file switching to " + next)) << first;
        EXPECT_TRUE(contains(zltest::readFile(next + ".1"), "log file switched from "));
        const std::string reopened = zltest::readFile(next);
        EXPECT_TRUE(contains(reopened, " INFO log file reopened\n")) << reopened;
        EXPECT_TRUE(contains(reopened, " INFO log level set to DEBUG\n")) << reopened;
        m.reset();
        sample.signal(SIGTERM);
        EXPECT_EQ(sample.wait(30000).exitCode, 0) << sample.err();
    }
}

// The real process's wall clock set past 2038 (a preloaded clock): its log lines carry the
// date, read through the C library's 64-bit clock.
TEST(ZlsampleLateStampsTest, LogTimeStampsWithTheWallClockPast2038) {
    struct Case {
        std::int64_t when;
        const char* hour;  // what the first line begins with
    };
    // The prefixes stop at the hour to leave room for the time the program takes to start.
    // 4107542400 is 47541 whole days; 1 January 2100 is day 47482, and 59 days on is 1 March
    // because 2100 has no 29 February.
    const Case cases[] = {
        {zltest::k2038, "2038-01-19T03:"},
        {2159006400, "2038-06-01T12:"},
        {4107542400, "2100-03-01T00:"},
        {zltest::k2106, "2106-02-07T06:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hour);
        zltest::TempDir dir;
        const int port = zltest::freePort();
        zltest::RunOptions options;
        options.workDir = dir.path();
        options.setEnv = zltest::wallClockShift(zltest::secondsUntil(c.when));
        zltest::Process sample(zltest::programPath("zlsample/zlsample"),
                               {"--port", std::to_string(port), "--log-dir", dir.path()}, options);
        ASSERT_TRUE(zltest::waitForPort(port, 30000)) << sample.err();
        sample.signal(SIGTERM);
        EXPECT_EQ(sample.wait(30000).exitCode, 0) << sample.err();
        // Read only after the process has ended, when its log is complete.
        const std::string log = zltest::readFile(dir.file("zlsample.log"));
        EXPECT_EQ(log.rfind(c.hour, 0), 0u) << log;
    }
}

}  // namespace
