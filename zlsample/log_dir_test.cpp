/*
 * Checks how a requested log path is reduced to a relative one and how that one is opened. The
 * first test compares results and refusal messages for paths that need not exist; the others put
 * real files, links and FIFOs into temporary folders and call openForAppend or the constructor.
 * Refusals arrive as std::runtime_error, and where the message is compared it must match in full,
 * so new wording in LogDir has to be repeated here. Descriptors that openForAppend returns belong
 * to the test, which closes them.
 */
#include "log_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "process.h"

namespace zlsample {
namespace {

// Resolves a path as LogDir's constructor does, so that expected messages match even if the
// temporary folder is reached through a link.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

TEST(LogDirTest, RelativePathsStayInsideByTheirTextAlone) {
    zltest::TempDir top;
    std::string logs = top.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((logs + "/sub").c_str(), 0700), 0);
    std::string dir = real(logs);

    // The constructor's realpath looks at the disk, so "sub" must exist for this to resolve to the
    // log directory itself.
    LogDir logDir(logs + "/sub/..");
    EXPECT_EQ(logDir.path(), dir);

    struct Accepted {
        std::string requested, relative;
    };
    // None of these files is created. "sub/../up.log" splits into sub, .. and up.log, and the ..
    // takes sub away again; in "./sub//x.log" the "." and the empty name between the slashes are
    // skipped.
    const Accepted accepted[] = {
        {"new.log", "new.log"},
        {dir + "/abs.log", "abs.log"},
        {"sub/deeper.log", "sub/deeper.log"},
        {"sub/../up.log", "up.log"},
        {"./sub//x.log", "sub/x.log"},
    };
    for (const auto& test : accepted) {
        SCOPED_TRACE(test.requested);
        EXPECT_EQ(logDir.relative(test.requested), test.relative);
        EXPECT_EQ(logDir.shown(test.relative), dir + "/" + test.relative);
    }

    struct Refused {
        std::string requested, reason;
    };
    // The path with "x" added shares the directory's text but not the slash after it, so it counts
    // as outside. In "sub/../../escape.log" the second .. finds nothing left to take away. The
    // last name is checked before any .. is applied, so ".." and "sub/.." are refused as no file
    // name, not as outside.
    const Refused refused[] = {
        {"../escape.log", "outside the log directory " + dir},
        {"sub/../../escape.log", "outside the log directory " + dir},
        {top.file("abs.log"), "outside the log directory " + dir},
        {dir + "x/abs.log", "outside the log directory " + dir},
        {"..", "not a file name"},
        {".", "not a file name"},
        {"sub/", "not a file name"},
        {"sub/..", "not a file name"},
        {"sub/.", "not a file name"},
        {"", "empty path"},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.requested);
        try {
            logDir.relative(test.requested);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "refused log file " + test.requested + ": " + test.reason);
        }
    }
}

// What a local user who can write into the log directory may plant there: the component must
// neither follow a link at any step nor wait on a FIFO.
TEST(LogDirTest, OpensOnlyRegularFilesAndFollowsNoLinkAtAnyStep) {
    zltest::TempDir outside;
    zltest::TempDir logs;
    ASSERT_EQ(mkdir(logs.file("sub").c_str(), 0700), 0);
    zltest::writeFile(logs.file("existing.log"), "old\n");
    zltest::writeFile(outside.file("victim"), "");
    // The links lead to a folder and a file outside, to a missing target, and to a file and a
    // folder inside: a link is refused even when it stays within the log directory.
    ASSERT_EQ(symlink(outside.path().c_str(), logs.file("outlink").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("victim").c_str(), logs.file("victim.log").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("new").c_str(), logs.file("dangling.log").c_str()), 0);
    ASSERT_EQ(symlink(logs.file("existing.log").c_str(), logs.file("inner.log").c_str()), 0);
    ASSERT_EQ(symlink("sub", logs.file("innerdir").c_str()), 0);
    ASSERT_EQ(mkfifo(logs.file("fifo.log").c_str(), 0600), 0);
    LogDir logDir(logs.path());
    const std::string& dir = logDir.path();

    int fd = logDir.openForAppend("existing.log");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "new\n", 4), 4);
    close(fd);
    EXPECT_EQ(zltest::readFile(logs.file("existing.log")), "old\nnew\n");
    fd = logDir.openForAppend("sub/created.log");
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(logs.file("sub/created.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    struct Refused {
        std::string relative, reason;
    };
    // "fifo.log" has no reader, so the non-blocking open fails with ENXIO, and "sub" fails with
    // EISDIR; both errors are then worded by the file's type. "nodir" has no type to look up, so
    // the system's own error text is shown.
    const Refused refused[] = {
        {"outlink/x.log", "outlink is a symbolic link"},
        {"victim.log", "victim.log is a symbolic link"},
        {"dangling.log", "dangling.log is a symbolic link"},
        {"inner.log", "inner.log is a symbolic link"},
        {"innerdir/x.log", "innerdir is a symbolic link"},
        {"fifo.log", "fifo.log is not a regular file"},
        {"sub", "sub is not a regular file"},
        {"existing.log/x.log", "existing.log is not a directory"},
        {"fifo.log/x.log", "fifo.log is not a directory"},
        {"nodir/x.log", "nodir: No such file or directory"},
    };
    for (const auto& test : refused) {
        SCOPED_TRACE(test.relative);
        try {
            close(logDir.openForAppend(test.relative));
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(),
                      "cannot open log file " + dir + "/" + test.relative + ": " + test.reason);
        }
    }
    // Had the dangling link been followed, O_CREAT would have made this file.
    EXPECT_NE(access(outside.file("new").c_str(), F_OK), 0);
    EXPECT_EQ(zltest::readFile(outside.file("victim")), "");
}

TEST(LogDirTest, AFifoWithAReaderIsRefusedWithoutBlocking) {
    zltest::TempDir logs;
    ASSERT_EQ(mkfifo(logs.file("fifo.log").c_str(), 0600), 0);
    // A reader makes the open itself succeed; only the file type check refuses it.
    int reader = open(logs.file("fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LogDir logDir(logs.path());
    EXPECT_THROW(logDir.openForAppend("fifo.log"), std::runtime_error);
    close(reader);
}

TEST(LogDirTest, ALogDirectoryThatIsNoDirectoryIsRefused) {
    zltest::TempDir top;
    zltest::writeFile(top.file("file"), "");
    // The plain file resolves but cannot be opened as a directory; the missing one already fails
    // in realpath.
    EXPECT_THROW(LogDir(top.file("file")), std::runtime_error);
    EXPECT_THROW(LogDir(top.file("missing")), std::runtime_error);
}

}  // namespace
}  // namespace zlsample
