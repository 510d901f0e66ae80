// The durable order of a rewrite, seen through the file system seam: the new content is synced
// before it takes the file's name, and the folder after the rename, so that a crash at any
// moment leaves the old file or the whole new one, never an empty or half-written file under
// the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_file.h"
#include "file_system.h"
#include "process.h"

namespace realmkeep {
namespace {

using zltest::readFile;
using zltest::writeFile;

// Passes every call on and records, in order, each change to a file's content, each sync and
// each rename, with the file it was made on.
class RecordingFileSystem : public FileSystem {
  public:
    enum Kind { kChange, kSync, kRename };
    struct Event {
        Kind kind;
        ino_t inode;
        bool folder;
    };
    std::vector<Event> events;
    bool noUnnamedFiles = false;

    int openAt(int dirFd, const char* name, int flags, mode_t mode) override {
        if (noUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return FileSystem::openAt(dirFd, name, flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size, off_t offset) override {
        record(kChange, fd);
        return FileSystem::write(fd, data, size, offset);
    }
    int allocate(int fd, off_t size) override {
        record(kChange, fd);
        return FileSystem::allocate(fd, size);
    }
    int truncate(int fd, off_t size) override {
        record(kChange, fd);
        return FileSystem::truncate(fd, size);
    }
    int sync(int fd, bool dataOnly) override {
        record(kSync, fd);
        return FileSystem::sync(fd, dataOnly);
    }
    int rename(int dirFd, const char* from, const char* to) override {
        struct stat st {};
        EXPECT_EQ(fstatat(dirFd, from, &st, AT_SYMLINK_NOFOLLOW), 0) << from;
        events.push_back({kRename, st.st_ino, false});
        return FileSystem::rename(dirFd, from, to);
    }

  private:
    void record(Kind kind, int fd) {
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        events.push_back({kind, st.st_ino, S_ISDIR(st.st_mode)});
    }
};

// The index of the last event of `kind` on `inode` before `end`, or -1.
int lastBefore(const std::vector<RecordingFileSystem::Event>& events, size_t end,
               RecordingFileSystem::Kind kind, ino_t inode) {
    int found = -1;
    for (size_t i = 0; i < end && i < events.size(); ++i) {
        if (events[i].kind == kind && events[i].inode == inode && !events[i].folder) {
            found = static_cast<int>(i);
        }
    }
    return found;
}

TEST(DurableRewrite, NewContentSyncedBeforeTheRenameAndTheFolderAfterIt) {
    using Kind = RecordingFileSystem::Kind;
    struct Case {
        const char* what;
        bool exists;
        bool named;       // no unnamed temporary files in this folder
        size_t headSize;  // the new users' lines still being made
        bool overlap;     // the rest written while they are
        bool hardLinked;  // rewritten in place instead of replaced
    };
    const Case cases[] = {
        {"unnamed temporary file", true, false, 0, false, false},
        {"named temporary file", true, true, 0, false, false},
        {"a new file", false, false, 0, false, false},
        {"rest written while the head is made", true, false, 8, true, false},
        {"head awaited first", true, false, 8, false, false},
        {"rewritten in place", true, false, 0, false, true},
        {"rewritten in place, head pending", true, false, 8, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zltest::TempDir dir;
        const std::string path = dir.file("users");
        if (c.exists) writeFile(path, "old:h\n");
        if (c.hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("other").c_str()), 0);
        }
        std::string content = "XXXXXXXXrest:h2\n" + std::string(5000, 'x') + ":h\n";
        if (c.headSize == 0) content.replace(0, 8, "new:h01\n");
        PendingHead head;
        head.size = c.headSize;
        head.overlap = [&] { return c.overlap; };
        head.complete = [&] { content.replace(0, 8, "new:h01\n"); };

        RecordingFileSystem fs;
        fs.noUnnamedFiles = c.named;
        AuthFile file("users", fs);
        ASSERT_EQ(file.locate(path.c_str()), 0);
        file.lock(true);
        file.replace(content, head);
        ASSERT_EQ(readFile(path), content);

        struct stat now {
        }, folder{};
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);
        const auto& events = fs.events;
        size_t rename = events.size();
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].kind == Kind::kRename) rename = i;
        }
        // Every change of the file now under the name is synced after it, and before the name
        // leads to it.
        const int changed = lastBefore(events, rename, Kind::kChange, now.st_ino);
        const int synced = lastBefore(events, rename, Kind::kSync, now.st_ino);
        ASSERT_GE(changed, 0);
        EXPECT_GT(synced, changed);
        if (c.hardLinked) {
            EXPECT_EQ(rename, events.size()) << "a file with other names is not renamed over";
            continue;
        }
        ASSERT_LT(rename, events.size()) << "no rename";
        EXPECT_EQ(events[rename].inode, now.st_ino);
        // And the rename itself is made durable by syncing the folder that holds the name.
        bool folderSynced = false;
        for (size_t i = rename + 1; i < events.size(); ++i) {
            folderSynced |= events[i].kind == Kind::kSync && events[i].folder &&
                            events[i].inode == folder.st_ino;
        }
        EXPECT_TRUE(folderSynced) << "the folder is not synced after the rename";
    }
}

// The real file system's sync reaches the kernel: a pipe can't be synced, a file can.
TEST(DurableRewrite, SystemSyncReachesTheKernel) {
    zltest::TempDir dir;
    writeFile(dir.file("f"), "a");
    int file = open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    for (bool dataOnly : {false, true}) {
        SCOPED_TRACE(dataOnly ? "fdatasync" : "fsync");
        errno = 0;
        EXPECT_EQ(systemFileSystem().sync(pipeFds[0], dataOnly), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(systemFileSystem().sync(file, dataOnly), 0);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(file);
}

}  // namespace
}  // namespace realmkeep
