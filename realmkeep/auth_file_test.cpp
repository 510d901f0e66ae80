#include "auth_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_util.h"

namespace realmkeep {
namespace {

using rktest::entries;
using rktest::errorOf;
using zltest::readFile;
using zltest::writeFile;

// Uses lstat, so a symbolic link is described itself rather than its target; the checks that links
// stay links depend on this. A failed lookup marks the test as failed but still returns, since a
// function with a result can't use ASSERT.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Finds the file at `path`, locks it if it is there and gives it `content`, as a run does.
void replaceAt(const std::string& path, std::string_view content,
               const PendingHead& head = PendingHead(), FileSystem& fs = systemFileSystem()) {
    // The display name is fixed, so error texts name "users" whatever the path is. A failed ASSERT
    // below leaves only this helper, not the test that called it.
    AuthFile file("users", fs);
    ASSERT_EQ(file.locate(path.c_str()), 0) << path;
    // The result is dropped on purpose: with kMissing there is nothing to lock, and replace goes
    // on to create the file.
    file.lock(true);
    file.replace(content, head);
}

TEST(ReadAll, ReadsTheWholeFile) {
    zltest::TempDir dir;
    // Past the size where huge pages are asked for.
    std::string content(3000000, 'x');
    // A zero byte in the middle shows that the length comes from the bytes read, not from a search
    // for a terminator; the "end" added below shows that the tail isn't cut off or repeated. The
    // content is 3000003 bytes in all.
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
    // read on a write-only descriptor fails with EBADF, hence the ending of the message. Had the
    // failure been taken for the end of the file, errorOf would give "no error".
    EXPECT_EQ(errorOf([&] { readAll(fd, "users.txt"); }),
              "RealmKeep add/edit user - unable to read file users.txt: Bad file descriptor");
    close(fd);
}

TEST(ReplaceFile, ReplacesContentKeepingModeAndLeavesNoTemporaryFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "old:h\n");
    // The mode is set explicitly, so that the check below doesn't depend on the umask the tests
    // run under.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t inode = statOf(path).st_ino;
    replaceAt(path, "new:h\n");
    EXPECT_EQ(readFile(path), "new:h\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    // The new file is made while the old one still exists, so the two can't share an inode number.
    // A changed number therefore proves that the file was replaced and not rewritten in place.
    EXPECT_NE(statOf(path).st_ino, inode);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
}

TEST(ReplaceFile, CreatesAMissingFileWithTheUsualMode) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    // A new file gets 0666 less the umask: 0666 without the bits of 027 is 0640, the mode expected
    // below. The umask belongs to the whole process, so it is put back before the checks.
    mode_t old = umask(027);
    replaceAt(path, "a:h\n");
    umask(old);
    EXPECT_EQ(readFile(path), "a:h\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
}

TEST(ReplaceFile, WritesThroughSymbolicLinksWhichStay) {
    zltest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    writeFile(dir.file("real/users"), "old:h\n");
    // A chain: an absolute link to a relative one, and a link in the middle of the path.
    ASSERT_EQ(symlink("real/users", dir.file("rel").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("rel").c_str(), dir.file("abs").c_str()), 0);
    ASSERT_EQ(symlink("real", dir.file("folder").c_str()), 0);
    replaceAt(dir.file("abs"), "new:h\n");
    EXPECT_TRUE(S_ISLNK(statOf(dir.file("abs")).st_mode));
    EXPECT_TRUE(S_ISLNK(statOf(dir.file("rel")).st_mode));
    EXPECT_TRUE(S_ISREG(statOf(dir.file("real/users")).st_mode));
    EXPECT_EQ(readFile(dir.file("real/users")), "new:h\n");
    // The ".." comes after a link has been followed into real, so it leads from real back to the
    // temporary folder, where the link folder is found a second time.
    replaceAt(dir.file("folder/../folder/users"), "newer:h\n");
    EXPECT_EQ(readFile(dir.file("real/users")), "newer:h\n");
    // The listing is of real, the folder that holds the file and so the one where a temporary file
    // would have been made, not of the folder the links are in.
    EXPECT_EQ(entries(dir.file("real")), std::vector<std::string>{"users"});
}

TEST(ReplaceFile, HardLinkedFileIsRewrittenInPlace) {
    zltest::TempDir dir;
    // The old content is longer than the new on purpose: 28 bytes against 6. Without cutting the
    // file to its new length, 22 old bytes would follow the new line.
    writeFile(dir.file("a"), "a much longer old content:h\n");
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
    const ino_t inode = statOf(dir.file("a")).st_ino;
    replaceAt(dir.file("a"), "new:h\n");
    EXPECT_EQ(readFile(dir.file("a")), "new:h\n");
    EXPECT_EQ(readFile(dir.file("b")), "new:h\n");
    // The same inode, seen through both names, is the point of rewriting in place: a rename would
    // have given a the new content and left b with the old.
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
        // Taken before the run and compared after it, so that the second name of the hard-linked
        // cases is allowed for and anything else left behind is noticed.
        const std::vector<std::string> names = entries(dir.path());

        // The eight X's hold the place of the head and match head.size. They would end up in the
        // file if the head's bytes were written before complete had filled them in.
        std::string content = "XXXXXXXXrest:h2\nmore:h3\n";
        int calls = 0;
        PendingHead head;
        head.size = 8;
        head.overlap = [&] { return c.overlap; };
        head.complete = [&] {
            ++calls;
            // Checked from inside the callback, the one moment that shows the order: even when the
            // rest has already been written, it must not have reached the file under its own name
            // yet.
            EXPECT_EQ(readFile(path), before) << c.what;
            if (c.fails) throw std::runtime_error("no hash");
            // Replaces 8 bytes by 8, so the string keeps its size and has no need to move its
            // buffer. The view that replace already holds on this string stays usable only because
            // of that.
            content.replace(0, 8, "new:h01\n");
        };
        try {
            replaceAt(path, content, head);
            // Reached only when replace returned, so a case whose head fails must not get here.
            EXPECT_FALSE(c.fails) << c.what;
            EXPECT_EQ(readFile(path), "new:h01\nrest:h2\nmore:h3\n") << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.fails) << c.what << ": " << e.what();
            // The text must be exactly what complete threw: the exception is passed on as it is,
            // not wrapped in a message about writing the file.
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
    ASSERT_EQ(mkfifo(dir.file("p").c_str(), 0666), 0);
    for (const char* name : {"d", "p"}) {
        AuthFile file(name);
        ASSERT_EQ(file.locate(dir.file(name).c_str()), 0);
        // Found without opening (a FIFO would block) and without locking.
        EXPECT_EQ(file.lock(true), AuthFile::Lock::kNotRegular) << name;
        // replace is called although lock reported kNotRegular. It must refuse by itself, so a
        // caller that ignores the result of lock can't put a file in place of the folder or the
        // FIFO.
        EXPECT_EQ(errorOf([&] { file.replace("a:h\n"); }),
                  std::string("RealmKeep add/edit user - unable to open file ") + name);
    }
    EXPECT_TRUE(S_ISDIR(statOf(dir.file("d")).st_mode));
    EXPECT_TRUE(S_ISFIFO(statOf(dir.file("p")).st_mode));
    EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST(FileLock, ExcludesOthersUntilReleased) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "a:h\n");
    AuthFile file("users");
    ASSERT_EQ(file.locate(path.c_str()), 0);
    ASSERT_EQ(file.lock(false), AuthFile::Lock::kHeld);
    // A flock lock belongs to the open file description, so a second open conflicts with the first
    // even within one process, and no child is needed. LOCK_NB turns the conflict into EWOULDBLOCK
    // where the test would otherwise hang.
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    file.unlock();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    // Nothing to lock where there is no file.
    AuthFile missing("missing");
    ASSERT_EQ(missing.locate(dir.file("missing").c_str()), 0);
    EXPECT_EQ(missing.lock(true), AuthFile::Lock::kMissing);
}

// A lock held elsewhere is waited for up to the bound, then the run gives up naming the file.
TEST(FileLock, GivesUpOnALockHeldTooLong) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "a:h\n");
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    LockWait wait;
    // The notice comes well before the limit, so both the line on standard error and the final
    // error are seen in one short run. The limit of 300 ms is what the message gives as 0.3 s.
    wait.notice = std::chrono::milliseconds(50);
    wait.limit = std::chrono::milliseconds(300);
    AuthFile file("users", systemFileSystem(), wait);
    ASSERT_EQ(file.locate(path.c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { file.lock(false); });
    const std::string told = testing::internal::GetCapturedStderr();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error,
              "RealmKeep add/edit user - unable to lock file users: another process has held "
              "it for 0.3 s");
    EXPECT_EQ(told, "RealmKeep add/edit user - waiting for users: another process holds it\n");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // Leaves ten times the limit for a slow machine, yet stays below the default limit of 10 s, so
    // a run that ignored the given wait would fail here.
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    close(other);
}

TEST(FileLock, FollowsAFileReplacedMeanwhileAndNeverWritesTheOldOne) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "a:h\n");
    AuthFile file("users");
    ASSERT_EQ(file.locate(path.c_str()), 0);
    ASSERT_EQ(file.lock(false), AuthFile::Lock::kHeld);
    writeFile(dir.file("next"), "b:h\n");
    // The name now leads to another inode, while the AuthFile still holds the lock on the old one,
    // which no longer has a name. Writing to that one would lose the change without any error.
    ASSERT_EQ(rename(dir.file("next").c_str(), path.c_str()), 0);
    EXPECT_THROW(file.replace("c:h\n"), FileReplaced);
    EXPECT_EQ(readFile(path), "b:h\n");
    // The same object locks again without an unlock or a new locate: the folder is still the right
    // one, and only the file in it has changed. This is what a caller does after FileReplaced.
    ASSERT_EQ(file.lock(false), AuthFile::Lock::kHeld);
    EXPECT_EQ(file.read().view(), "b:h\n");
    file.replace("c:h\n");
    EXPECT_EQ(readFile(path), "c:h\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
}

// Swaps the file's name for a link at the first open of that name that is not the walk's: the
// open that locks it or opens it for reading.
class SwapAtOpen : public FileSystem {
  public:
    SwapAtOpen(std::string link, std::string name)
        : link_(std::move(link)), name_(std::move(name)) {}
    bool swapped = false;

    int openAt(int dirFd, const char* name, int flags, mode_t mode) override {
        if (!swapped && name_ == name && (flags & O_PATH) == 0) {
            EXPECT_EQ(renameat(AT_FDCWD, link_.c_str(), dirFd, name), 0);
            swapped = true;
        }
        return FileSystem::openAt(dirFd, name, flags, mode);
    }

  private:
    std::string link_, name_;
};

// The name is swapped for a link to a FIFO exactly at the open that locks the file (or opens it
// for a check): the open does not follow it, the run refuses the link by name, and the FIFO is
// never opened, as a watch on it shows.
TEST(FileLock, LinkSwappedInAtTheOpenIsRefusedAndNeverFollowed) {
    const struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    const std::string refused = std::string(
                                    "RealmKeep add/edit user - refusing to follow the "
                                    "symbolic link users owned by ") +
                                me->pw_name + " (uid " + std::to_string(geteuid()) +
                                "): it took the file's place during the run";
    const std::pair<const char*, std::function<void(AuthFile&)>> opens[] = {
        {"locking", [](AuthFile& file) { file.lock(false); }},
        {"locking a file that may only be written", [](AuthFile& file) { file.lock(true); }},
        {"opening for reading", [](AuthFile& file) { file.openForReading(); }},
    };
    for (const auto& open : opens) {
        SCOPED_TRACE(open.first);
        zltest::TempDir dir;
        const std::string path = dir.file("users");
        writeFile(path, "a:h\n");
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(symlink(fifo.c_str(), dir.file("link").c_str()), 0);
        zl::Descriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch.valid());
        ASSERT_GE(inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);

        SwapAtOpen fs(dir.file("link"), "users");
        AuthFile file("users", fs);
        ASSERT_EQ(file.locate(path.c_str()), 0);
        EXPECT_EQ(errorOf([&] { open.second(file); }), refused);
        EXPECT_TRUE(fs.swapped);
        EXPECT_TRUE(S_ISLNK(statOf(path).st_mode));
        char events[512];
        EXPECT_EQ(::read(watch.get(), events, sizeof events), -1);
        EXPECT_EQ(errno, EAGAIN);
        // The watch does see an open of the FIFO.
        zl::Descriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.valid());
        EXPECT_GT(::read(watch.get(), events, sizeof events), 0);
    }
}

// A file system whose `failing` step fails with `error` on its `nth` call (from 1), or runs
// `hook` there instead. Of the opens, only those that create a file count: the ones that find
// and lock the old file come before.
class FaultyFileSystem : public FileSystem {
  public:
    enum Step { kOpen, kWrite, kSync, kLink, kRename, kAllocate };
    FaultyFileSystem(Step failing, int error, int nth = 1)
        : failing_(failing), error_(error), nth_(nth) {}
    // When set, it takes the place of the failure: the error number isn't used, and the real call
    // is still made once the hook returns.
    std::function<void()> hook;
    // Makes the file system look like one without O_TMPFILE, which sends the rewrite down the path
    // with a named temporary file.
    bool noUnnamedFiles = false;

    int openAt(int dirFd, const char* name, int flags, mode_t mode) override {
        if (noUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        const bool creates = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0;
        return creates && fault(kOpen) ? -1 : FileSystem::openAt(dirFd, name, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        return fault(kWrite) ? -1 : FileSystem::write(fd, data, size, offset);
    }
    int sync(int fd, bool dataOnly) override {
        return fault(kSync) ? -1 : FileSystem::sync(fd, dataOnly);
    }
    int link(int fd, int dirFd, const char* name) override {
        return fault(kLink) ? -1 : FileSystem::link(fd, dirFd, name);
    }
    int rename(int dirFd, const char* from, const char* to) override {
        return fault(kRename) ? -1 : FileSystem::rename(dirFd, from, to);
    }
    int allocate(int fd, off_t size) override {
        return fault(kAllocate) ? -1 : FileSystem::allocate(fd, size);
    }

  private:
    bool fault(Step step) {
        // Only calls of the chosen step are counted, and the count goes on past nth_, so the fault
        // happens once. With kSync and nth 2, the first sync makes the count 1 and passes, the
        // second makes it 2 and fails, and a third would pass again.
        if (step != failing_ || ++calls_ != nth_) return false;
        if (hook) {
            hook();
            // Returning false lets the real operation go ahead, so a hook sees the moment just
            // before its step.
            return false;
        }
        errno = error_;
        return true;
    }
    Step failing_;
    int error_;
    int nth_;
    int calls_ = 0;
};

// A full disk or an I/O error at any step before the rename leaves the old file as it was and
// nothing beside it; one after it (syncing the folder) is still reported.
TEST(ReplaceFile, FailureAtEachStepIsReportedAndLeavesTheOldFile) {
    using Step = FaultyFileSystem::Step;
    struct Case {
        const char* what;
        Step step;
        int nth;
        bool hardLinked, named, replaced;
    };
    // The folder is synced after the temporary file, so its case fails the second sync; by then
    // the rename has been done, and the new content is expected along with the error. Room in
    // place is reserved before old bytes are overwritten, which is why a full disk there still
    // leaves the old content.
    const Case cases[] = {
        {"creating the temporary file", Step::kOpen, 1, false, false, false},
        {"creating a named temporary file", Step::kOpen, 1, false, true, false},
        {"writing it", Step::kWrite, 1, false, false, false},
        {"writing a named one", Step::kWrite, 1, false, true, false},
        {"syncing it", Step::kSync, 1, false, false, false},
        {"naming it", Step::kLink, 1, false, false, false},
        {"renaming it", Step::kRename, 1, false, false, false},
        {"renaming a named one", Step::kRename, 1, false, true, false},
        {"syncing the folder", Step::kSync, 2, false, false, true},
        {"reserving room in place", Step::kAllocate, 1, true, false, false},
    };
    for (const auto& c : cases) {
        for (int error : {ENOSPC, EIO}) {
            SCOPED_TRACE(std::string(c.what) + ": " + std::strerror(error));
            zltest::TempDir dir;
            const std::string path = dir.file("users");
            const std::string before = "old:h\n";
            writeFile(path, before);
            if (c.hardLinked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other").c_str()), 0);
            }
            const std::vector<std::string> names = entries(dir.path());
            FaultyFileSystem fs(c.step, error, c.nth);
            fs.noUnnamedFiles = c.named;
            // 5006 bytes against 6 old ones, so the file rewritten in place has to grow and really
            // needs the room it reserves.
            const std::string content = "new:h\n" + std::string(5000, 'x');
            // The message must end with the error of the failing step, so errno has to be kept
            // from being overwritten while the temporary file is cleaned up.
            EXPECT_EQ(errorOf([&] { replaceAt(path, content, PendingHead(), fs); }),
                      std::string("RealmKeep add/edit user - unable to write file users: ") +
                          std::strerror(error));
            EXPECT_EQ(readFile(path), c.replaced ? content : before);
            EXPECT_EQ(entries(dir.path()), names);
        }
    }
}

TEST(ReplaceFile, RemovesStaleTemporaryFilesOnly) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "a:h\n");
    // Left by killed runs.
    for (const char* stale : {".users.Ab3xYz", ".users.0000zZ"}) writeFile(dir.file(stale), "x");
    // Not this tool's: another file's, another pattern, a folder, several names.
    const std::vector<std::string> kept = {".other.Ab3xYz", ".users.Ab3xY", ".users.Ab3xYz1",
                                           ".users.Ab-xY1", "users.Ab3xYz", ".users.Dir123",
                                           ".users.Lnked1", "linked",       ".users.backup"};
    // Dir123 and Lnked1 fit the name pattern and are kept for what they are: a folder, and a file
    // with a second name. The name linked is skipped here because it is made below as that second
    // name. The ending backup has six letters and must stay too, so length and kind of character
    // alone don't decide.
    for (const auto& name : kept) {
        if (name == ".users.Dir123") {
            ASSERT_EQ(mkdir(dir.file(name).c_str(), 0700), 0);
        } else if (name != "linked") {
            writeFile(dir.file(name), "keep");
        }
    }
    ASSERT_EQ(link(dir.file(".users.Lnked1").c_str(), dir.file("linked").c_str()), 0);
    AuthFile file("users");
    ASSERT_EQ(file.locate(path.c_str()), 0);
    // Only under the lock: another run may be about to rename its temporary file otherwise.
    file.removeStaleTemporaries();
    // Without the lock nothing is removed: the nine kept names, the file itself and the two stale
    // ones make 12.
    EXPECT_EQ(entries(dir.path()).size(), kept.size() + 3);
    ASSERT_EQ(file.lock(false), AuthFile::Lock::kHeld);
    file.removeStaleTemporaries();
    std::vector<std::string> expected = kept;
    expected.push_back("users");
    std::vector<std::string> now = entries(dir.path());
    // A folder lists its names in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(now.begin(), now.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
}

// Between reading the file and replacing it, a user who may write the folder swaps the name for
// a link to another file, at each step of the rewrite: nothing is written through the link, and
// locking again refuses it. A swap after the last look, in the rename itself, only loses the
// link: the rename replaces the name, never what a link there leads to.
TEST(ReplaceFile, NameSwappedForALinkAfterReadingIsNotWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "the attack is on a run by root";
    if (!rktest::canRunUnprivileged()) GTEST_SKIP() << "cannot drop privileges here";
    using Step = FaultyFileSystem::Step;
    const std::pair<Step, const char*> steps[] = {{Step::kOpen, "creating the new file"},
                                                  {Step::kWrite, "writing it"},
                                                  {Step::kLink, "naming it"},
                                                  {Step::kRename, "renaming it"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.second);
        zltest::TempDir dir;
        // The other user must be able to pass through the temporary folder to reach shared.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string shared = dir.file("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        // mkdir takes the umask off the mode it is given, so the write permission for others has
        // to be set again here.
        ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
        const std::string outside = dir.file("outside");
        writeFile(outside, "root:h\n");
        writeFile(shared + "/users", "a:h\n");

        FaultyFileSystem fs(step.first, 0);
        // The swap is made by another user, so that the link belongs to neither root nor the
        // caller and the folder is one that others may write. The link is made under another name
        // and moved over users in one step, so users is never missing; -T makes mv treat users as
        // the name to replace, not as a folder to move into.
        fs.hook = [&] {
            std::vector<std::string> argv = rktest::unprivilegedPrefix();
            argv.insert(
                argv.end(),
                {"sh", "-c",
                 // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per case
                 "cd " + shared + " && ln -s " + outside + " next && mv -T next users"});
            EXPECT_EQ(rktest::runHost(argv).exitCode, 0);
        };
        AuthFile file("users", fs);
        ASSERT_EQ(file.locate((shared + "/users").c_str()), 0);
        ASSERT_EQ(file.lock(false), AuthFile::Lock::kHeld);
        EXPECT_EQ(file.read().view(), "a:h\n");
        // The last look at the name comes before the rename, so a swap at this point isn't noticed
        // and the run succeeds. At the earlier steps the look comes after the swap and finds the
        // link.
        if (step.first == Step::kRename) {
            file.replace("new:h\n");
            EXPECT_EQ(readFile(shared + "/users"), "new:h\n");
        } else {
            EXPECT_THROW(file.replace("new:h\n"), FileReplaced);
            EXPECT_EQ(errorOf([&] { file.lock(false); }),
                      "RealmKeep add/edit user - refusing to follow the symbolic link users "
                      "owned by nobody (uid 65534): it took the file's place during the run");
        }
        EXPECT_EQ(readFile(outside), "root:h\n");
        // One entry means that next was moved and the temporary file removed, also where replace
        // threw.
        EXPECT_EQ(entries(shared).size(), 1u);
    }
}

// SIGTERM while the new content is written ends the process by that signal, with no
// temporary file left and the old file whole; once the temporary file is being renamed, the
// rename is completed first.
TEST(ReplaceFile, TerminationSignalLeavesNoTemporaryFile) {
    using Step = FaultyFileSystem::Step;
    struct Case {
        const char* what;
        Step step;
        bool named, replaced;
    };
    const Case cases[] = {
        {"unnamed, while writing", Step::kWrite, false, false},
        {"named, while writing", Step::kWrite, true, false},
        {"unnamed, while renaming", Step::kRename, false, true},
        {"named, while renaming", Step::kRename, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zltest::TempDir dir;
        const std::string path = dir.file("users");
        writeFile(path, "old:h\n");
        // Empties the output buffers before the fork, so that the child doesn't hold a copy of
        // pending output that could be printed twice.
        fflush(nullptr);
        // The signal is meant to end the process, so the run needs one of its own.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FaultyFileSystem fs(c.step, 0);
            fs.noUnnamedFiles = c.named;
            // Sent from within the step, so the moment is exact and needs no timing. In a process
            // with one thread, a signal that isn't blocked arrives before kill returns; a blocked
            // one stays pending, and the step goes on.
            fs.hook = [] { kill(getpid(), SIGTERM); };
            try {
                replaceAt(path, "new:h\n", PendingHead(), fs);
            } catch (...) {
                // Both exits mean failure: 3 says that replace threw, 0 that it outlived the
                // signal. _exit skips destructors and exit handlers, so the child doesn't run the
                // cleanup of its copies of the parent's objects.
                _exit(3);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Death by the signal itself is required, not an exit with some status, so that whoever
        // started the process can tell that it was terminated.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(readFile(path), c.replaced ? "new:h\n" : "old:h\n");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
    }
}

}  // namespace
}  // namespace realmkeep
