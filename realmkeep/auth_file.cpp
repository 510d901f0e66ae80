#include "auth_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace realmkeep {
namespace {

const char kPrefix[] = "RealmKeep add/edit user - ";
// Symbolic links followed before giving up, as the kernel does for a path.
constexpr int kMaxLinkHops = 40;
// Room left for the temporary file's name within NAME_MAX.
constexpr size_t kMaxTempBaseName = 200;

[[noreturn]] void failWith(const char* what, const std::string& name, int error) {
    throw std::runtime_error(std::string(kPrefix) + what + name + ": " + std::strerror(error));
}

[[noreturn]] void unableToOpen(const std::string& name) {
    throw std::runtime_error(std::string(kPrefix) + "unable to open file " + name);
}

[[noreturn]] void unableToWrite(const std::string& name, int error) {
    failWith("unable to write file ", name, error);
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path finally names, following symbolic links in its last component, so that the
// new content goes to the link's target and the link itself stays.
std::string resolveLinks(const std::string& path, const std::string& displayName) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
        ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) unableToOpen(displayName);
        std::string link(target.data(), static_cast<size_t>(n));
        if (link[0] == '/') {
            current = link;
        } else {
            current = directoryOf(current);
            current += '/';
            current += link;
        }
    }
    unableToOpen(displayName);
}

// Writes all of `content` (normally in one call) at `offset`; 0 or the error number.
int writeAll(int fd, std::string_view content, off_t offset) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = pwrite(fd, p, left, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        p += n;
        offset += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Owns a descriptor; closing it explicitly reports the error, which matters after a write.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

void completeHead(const PendingHead& head) {
    if (head.size > 0) head.complete();
}

// The last resort when no temporary file can take the file's place: the content is completed
// in memory first, room for it is reserved where the file grows, so that a full disk shows
// before the old bytes are overwritten.
void rewriteInPlace(const std::string& target, const std::string& displayName,
                    std::string_view content, const PendingHead& head, off_t oldSize) {
    completeHead(head);
    Descriptor fd(open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) unableToOpen(displayName);
    const off_t newSize = static_cast<off_t>(content.size());
    if (newSize > oldSize && fallocate(fd.get(), 0, 0, newSize) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        int error = errno;
        if (ftruncate(fd.get(), oldSize) != 0) {
            // Nothing more can be done: the content itself was not touched.
        }
        unableToWrite(displayName, error);
    }
    if (int error = writeAll(fd.get(), content, 0)) unableToWrite(displayName, error);
    if (ftruncate(fd.get(), newSize) != 0 || fsync(fd.get()) != 0 || fd.close() != 0) {
        unableToWrite(displayName, errno);
    }
}

// A temporary file that is removed unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(std::string pathTemplate) : path_(std::move(pathTemplate)) {
        fd_ = mkostemp(&path_[0], O_CLOEXEC);
        created_ = fd_ >= 0;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !committed_) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool opened() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void committed() { committed_ = true; }

  private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool committed_ = false;
};

// Writes `content` to the new temporary file `fd` and syncs it. While the head is still being
// made alongside, the rest goes first and is synced together with the file's blocks, size,
// mode and name; once the head is complete, only its own bytes remain to be written into
// blocks that already exist, and fdatasync makes them as durable as fsync would. That costs a
// second sync, which is only won back when the head is made meanwhile.
void writeTemporary(int fd, const std::string& displayName, std::string_view content,
                    const PendingHead& head) {
    if (head.size == 0 || !head.overlap()) {
        completeHead(head);
        if (int error = writeAll(fd, content, 0)) unableToWrite(displayName, error);
        if (fsync(fd) != 0) unableToWrite(displayName, errno);
        return;
    }
    const off_t headSize = static_cast<off_t>(head.size);
    if (int error = writeAll(fd, content.substr(head.size), headSize)) {
        unableToWrite(displayName, error);
    }
    if (fsync(fd) != 0) unableToWrite(displayName, errno);
    head.complete();
    if (int error = writeAll(fd, content.substr(0, head.size), 0)) {
        unableToWrite(displayName, error);
    }
    if (fdatasync(fd) != 0) unableToWrite(displayName, errno);
}

void syncDirectory(const std::string& dir, const std::string& displayName) {
    Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory we may not read can't be synced; the rename itself has been made.
    if (fd.get() < 0) return;
    if (fsync(fd.get()) != 0 && errno != EINVAL) unableToWrite(displayName, errno);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool lockAndConfirm(int fd, const char* path, const std::string& displayName) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) failWith("unable to lock file ", displayName, errno);
    }
    struct stat held, named;
    if (fstat(fd, &held) != 0) failWith("unable to lock file ", displayName, errno);
    if (stat(path, &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FileLock lockExisting(const char* path, const std::string& displayName) {
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
        // Non-blocking: opening a FIFO must not hang; a file that may be written but not read
        // can still be locked through a write-only descriptor (nothing is written through it).
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return FileLock();
        FileLock lock(fd);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return FileLock();
        if (lockAndConfirm(fd, path, displayName)) return lock;
    }
    throw std::runtime_error(std::string(kPrefix) + "file keeps being replaced: " + displayName);
}

ByteBuffer readAll(int fd, const std::string& displayName) {
    struct stat st;
    if (fstat(fd, &st) != 0) failWith("unable to read file ", displayName, errno);
    // One byte more than the size, so that the usual case is one read and one end-of-file.
    ByteBuffer content(static_cast<size_t>(st.st_size) + 1);
    content.resize(content.capacity());
    size_t used = 0;
    for (;;) {
        if (used == content.size()) content.resize(content.size() * 2);
        ssize_t n = read(fd, content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith("unable to read file ", displayName, errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    content.resize(used);
    return content;
}

void replaceFile(const char* path, const std::string& displayName, std::string_view content,
                 const PendingHead& head) {
    // A file size limit must fail the write (and be reported) instead of killing the process
    // with its temporary file half written.
    signal(SIGXFSZ, SIG_IGN);

    const std::string target = resolveLinks(path, displayName);
    struct stat old;
    const bool exists = lstat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) unableToOpen(displayName);
    if (exists && (!S_ISREG(old.st_mode) || access(target.c_str(), W_OK) != 0)) {
        unableToOpen(displayName);
    }
    // A rename would leave the other names of a hard-linked file with the old content.
    if (exists && old.st_nlink > 1)
        return rewriteInPlace(target, displayName, content, head, old.st_size);

    const std::string dir = directoryOf(target);
    TempFile temp(dir + "/." + baseNameOf(target).substr(0, kMaxTempBaseName) + ".XXXXXX");
    if (!temp.opened()) {
        if (exists && (errno == EACCES || errno == EPERM)) {
            return rewriteInPlace(target, displayName, content, head, old.st_size);
        }
        unableToOpen(displayName);
    }
    if (exists) {
        struct stat mine;
        if (fstat(temp.fd(), &mine) != 0) unableToWrite(displayName, errno);
        // The server may read the file under another owner or group: one we can't give the
        // temporary file rules out replacing it.
        if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
            return rewriteInPlace(target, displayName, content, head, old.st_size);
        }
    }
    const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~currentUmask());
    if (fchmod(temp.fd(), mode) != 0) unableToWrite(displayName, errno);
    writeTemporary(temp.fd(), displayName, content, head);
    if (temp.close() != 0) unableToWrite(displayName, errno);
    if (rename(temp.path().c_str(), target.c_str()) != 0) unableToWrite(displayName, errno);
    temp.committed();
    syncDirectory(dir, displayName);
}

}  // namespace realmkeep
