#include "auth_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_util.h"

namespace realmkeep {
namespace {

using rktest::entries;
using zltest::readFile;
using zltest::writeFile;

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(ReadAll, ReadsTheWholeFile) {
    zltest::TempDir dir;
    // Past the size where huge pages are asked for.
    std::string content(3000000, 'x');
    content[1000] = '\0';
    content += "end";
    writeFile(dir.file("f"), content);
    int fd = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd, "f").view(), content);
    close(fd);
}

TEST(ReadAll, ReportsAReadErrorInsteadOfEndingEarly) {
    zltest::TempDir dir;
    writeFile(dir.file("f"), "a:h\n");
    // A descriptor that can't be read stands in for an I/O error.
    int fd = open(dir.file("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    try {
        readAll(fd, "users.txt");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "RealmKeep add/edit user - unable to read file users.txt: Bad file "
                     "descriptor");
    }
    close(fd);
}

TEST(ReplaceFile, ReplacesContentKeepingModeAndLeavesNoTemporaryFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "old:h\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    replaceFile(path.c_str(), "users", "new:h\n");
    EXPECT_EQ(readFile(path), "new:h\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
}

TEST(ReplaceFile, CreatesAMissingFileWithTheUsualMode) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    mode_t old = umask(027);
    replaceFile(path.c_str(), "users", "a:h\n");
    umask(old);
    EXPECT_EQ(readFile(path), "a:h\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
}

TEST(ReplaceFile, WritesThroughSymbolicLinksWhichStay) {
    zltest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    writeFile(dir.file("real/users"), "old:h\n");
    // A chain: an absolute link to a relative one.
    ASSERT_EQ(symlink("real/users", dir.file("rel").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("rel").c_str(), dir.file("abs").c_str()), 0);
    replaceFile(dir.file("abs").c_str(), "abs", "new:h\n");
    EXPECT_TRUE(S_ISLNK(statOf(dir.file("abs")).st_mode));
    EXPECT_TRUE(S_ISLNK(statOf(dir.file("rel")).st_mode));
    EXPECT_TRUE(S_ISREG(statOf(dir.file("real/users")).st_mode));
    EXPECT_EQ(readFile(dir.file("real/users")), "new:h\n");
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"users"});
}

TEST(ReplaceFile, HardLinkedFileIsRewrittenInPlace) {
    zltest::TempDir dir;
    writeFile(dir.file("a"), "a much longer old content:h\n");
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    const ino_t inode = statOf(dir.file("a")).st_ino;
    replaceFile(dir.file("a").c_str(), "a", "new:h\n");
    EXPECT_EQ(readFile(dir.file("a")), "new:h\n");
    EXPECT_EQ(readFile(dir.file("b")), "new:h\n");
    EXPECT_EQ(statOf(dir.file("a")).st_ino, inode);
}

// The head of the content (the new users' lines) may still be in the making when the rewrite
// starts. It is asked for once, before the file changes; its failure leaves the file as it was
// and no temporary file behind; either way the file gets head and rest in order.
TEST(ReplaceFile, WaitsForAPendingHeadBeforeTheFileChanges) {
    struct Case {
        const char* what;
        bool overlap;
        bool hardLinked;  // rewritten in place instead of replaced
        bool fails;
    };
    const Case cases[] = {
        {"rest written while the head is made", true, false, false},
        {"head awaited first", false, false, false},
        {"head pending, file rewritten in place", true, true, false},
        {"head fails while the rest is written", true, false, true},
        {"head fails, awaited first", false, false, true},
        {"head fails, file rewritten in place", true, true, true},
    };
    for (const auto& c : cases) {
        zltest::TempDir dir;
        const std::string path = dir.file("users");
        const std::string before = "old:h\n";
        writeFile(path, before);
        if (c.hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("other").c_str()), 0);
        }
        const std::vector<std::string> names = entries(dir.path());

        std::string content = "XXXXXXXXrest:h2\nmore:h3\n";
        int calls = 0;
        PendingHead head;
        head.size = 8;
        head.overlap = [&] { return c.overlap; };
        head.complete = [&] {
            ++calls;
            EXPECT_EQ(readFile(path), before) << c.what;
            if (c.fails) throw std::runtime_error("no hash");
            content.replace(0, 8, "new:h01\n");
        };
        try {
            replaceFile(path.c_str(), "users", content, head);
            EXPECT_FALSE(c.fails) << c.what;
            EXPECT_EQ(readFile(path), "new:h01\nrest:h2\nmore:h3\n") << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.fails) << c.what << ": " << e.what();
            EXPECT_STREQ(e.what(), "no hash") << c.what;
            EXPECT_EQ(readFile(path), before) << c.what;
        }
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(entries(dir.path()), names) << c.what;
    }
}

TEST(ReplaceFile, RefusesWhatIsNotARegularFile) {
    zltest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    try {
        replaceFile(dir.file("d").c_str(), "d", "a:h\n");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RealmKeep add/edit user - unable to open file d");
    }
    EXPECT_TRUE(S_ISDIR(statOf(dir.file("d")).st_mode));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"d"});
}

TEST(FileLock, LockExistingExcludesOthersUntilReleased) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "a:h\n");
    FileLock lock = lockExisting(path.c_str(), "users");
    ASSERT_GE(lock.fd(), 0);
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    lock.release();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    // Nothing to lock where there is no file.
    EXPECT_LT(lockExisting(dir.file("missing").c_str(), "missing").fd(), 0);
}

TEST(FileLock, NoticesThatThePathNowNamesAnotherFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "a:h\n");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(lockAndConfirm(fd, path.c_str(), "users"));
    writeFile(dir.file("next"), "b:h\n");
    ASSERT_EQ(rename(dir.file("next").c_str(), path.c_str()), 0);
    EXPECT_FALSE(lockAndConfirm(fd, path.c_str(), "users"));
    close(fd);
}

}  // namespace
}  // namespace realmkeep
