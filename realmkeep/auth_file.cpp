#include "auth_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <thread>
#include <vector>

#include "messages.h"

namespace realmkeep {
namespace {

// Symbolic links followed before giving up, as the kernel does for a path.
constexpr int kMaxLinkHops = 40;
// Room left for the temporary file's name within NAME_MAX.
constexpr size_t kMaxTempBaseName = 200;
// The random part of a temporary file's name: ".NAME.XXXXXX".
constexpr size_t kTempSuffixLength = 6;
// Names tried for a temporary file before giving up; each taken one means another file of
// that very name is there, which only happens on purpose.
constexpr int kMaxNameAttempts = 100;
// The longest pause between two tries for a lock another process holds.
constexpr auto kMaxLockPause = std::chrono::milliseconds(20);

const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

[[noreturn]] void failWith(const char* what, const std::string& name, int error) {
    fail(what + name + ": " + std::strerror(error));
}

std::string userName(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return std::string(found->pw_name) + " (" + number + ")";
    }
    return number;
}

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// Whether nobody but root and the caller may add, remove or rename what a folder holds.
bool onlyTrustedMayChange(int dirFd) {
    struct stat folder;
    if (fstat(dirFd, &folder) != 0) return false;
    return trustedOwner(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of `path` in order, without empty ones (from "//" or a final "/").
void splitPath(const std::string& path, std::deque<std::string>& names, bool atFront) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (atFront) {
        names.insert(names.begin(), parts.begin(), parts.end());
    } else {
        names.insert(names.end(), parts.begin(), parts.end());
    }
}

// The target of the symbolic link `linkFd` (opened with O_PATH | O_NOFOLLOW); empty on error.
std::string linkTarget(int linkFd, const struct stat& st) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = readlinkat(linkFd, "", target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::string();
    return std::string(target.data(), static_cast<size_t>(n));
}

[[noreturn]] void refuseLink(const std::string& link, uid_t owner, const char* why) {
    fail("refusing to follow the symbolic link " + link + " owned by " + userName(owner) + ": " +
         why);
}

// Writes all of `content` (normally in one call) at `offset`; 0 or the error number.
int writeAll(FileSystem& fs, int fd, std::string_view content, off_t offset) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = fs.write(fd, p, left, offset);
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

void completeHead(const PendingHead& head) {
    if (head.size > 0) head.complete();
}

// Whether the random part of a temporary file's name has a digit, an upper-case and a
// lower-case letter, as every name this tool makes does: a file an administrator named
// ".users.backup" or ".users.OLD123" is then never taken for one.
bool mixedCharacters(const char* begin, const char* end) {
    bool digit = false, upper = false, lower = false;
    for (const char* p = begin; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) return false;
        digit |= std::isdigit(c) != 0;
        upper |= std::isupper(c) != 0;
        lower |= std::islower(c) != 0;
    }
    return digit && upper && lower;
}

void fillRandom(unsigned char* bytes, size_t size) {
    if (getrandom(bytes, size, GRND_NONBLOCK) == static_cast<ssize_t>(size)) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    static unsigned long long mix = 0;
    mix ^= static_cast<unsigned long long>(now.tv_nsec) ^
           static_cast<unsigned long long>(getpid()) * 2654435761u;
    for (size_t i = 0; i < size; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = static_cast<unsigned char>(mix >> 33);
    }
}

// A random name for a temporary file of `base`: ".base.XXXXXX".
std::string temporaryName(const std::string& base) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char suffix[kTempSuffixLength];
    do {
        unsigned char random[kTempSuffixLength];
        fillRandom(random, sizeof random);
        for (size_t i = 0; i < kTempSuffixLength; ++i) {
            suffix[i] = kLetters[random[i] % (sizeof kLetters - 1)];
        }
    } while (!mixedCharacters(suffix, suffix + kTempSuffixLength));
    return "." + base.substr(0, kMaxTempBaseName) + "." + std::string(suffix, kTempSuffixLength);
}

bool isTemporaryName(const char* name, const std::string& prefix) {
    const size_t length = std::strlen(name);
    if (length != prefix.size() + kTempSuffixLength) return false;
    if (std::strncmp(name, prefix.data(), prefix.size()) != 0) return false;
    return mixedCharacters(name + prefix.size(), name + length);
}

// The temporary file to remove should the process be ended by a signal while it has a name.
// Written with the signals blocked, read in signal context.
struct NamedTemporary {
    volatile sig_atomic_t armed = 0;
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
};
NamedTemporary namedTemporary;

// Signal context: only async-signal-safe calls.
void removeTemporaryAndDie(int sig) {
    if (namedTemporary.armed) unlinkat(namedTemporary.dirFd, namedTemporary.name, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
}

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    return set;
}

// Holds back SIGTERM, SIGINT and SIGHUP for its lifetime: a step that must not be cut in two
// (a temporary file named and renamed, an old file rewritten in place) ends first.
class EndingSignalsBlocked {
  public:
    EndingSignalsBlocked() {
        sigset_t set = endingSignals();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~EndingSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// While the file is being replaced, SIGTERM, SIGINT and SIGHUP remove a named temporary file
// before they end the process as they would have. A signal that was ignored or handled stays
// so.
class TemporaryRemovedOnSignal {
  public:
    TemporaryRemovedOnSignal() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = removeTemporaryAndDie;
            action.sa_mask = endingSignals();
            sigaction(kEndingSignals[i], &action, nullptr);
        }
    }
    ~TemporaryRemovedOnSignal() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
    }
    TemporaryRemovedOnSignal(const TemporaryRemovedOnSignal&) = delete;
    TemporaryRemovedOnSignal& operator=(const TemporaryRemovedOnSignal&) = delete;

  private:
    struct sigaction previous_[std::size(kEndingSignals)];
};

// The new content's file: unnamed while it is being written where the file system allows,
// so that a process killed meanwhile leaves nothing behind; once named, removed unless it was
// renamed into place.
class Temporary {
  public:
    Temporary(FileSystem& fs, int dirFd, std::string base) : fs_(fs), dirFd_(dirFd) {
        base_ = std::move(base);
        fd_.reset(fs_.openAt(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (fd_.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
        // No unnamed files here: a named one from the start.
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            EndingSignalsBlocked blocked;
            std::string name = temporaryName(base_);
            fd_.reset(fs_.openAt(dirFd_, name.c_str(),
                                 O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_.valid()) {
                named(name);
                return;
            }
            if (errno != EEXIST) return;
        }
    }
    ~Temporary() {
        if (!name_.empty()) remove();
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    bool opened() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    int close() { return fd_.close(); }

    // Gives the file its name, with the ending signals blocked. 0 or errno.
    int giveName() {
        if (!name_.empty()) return 0;
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            std::string name = temporaryName(base_);
            if (fs_.link(fd_.get(), dirFd_, name.c_str()) == 0) {
                named(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }
    // Removes the name, with the ending signals blocked.
    void remove() {
        EndingSignalsBlocked blocked;
        fs_.unlink(dirFd_, name_.c_str());
        renamed();
    }
    // The name is gone (renamed into place), with the ending signals blocked.
    void renamed() {
        namedTemporary.armed = 0;
        name_.clear();
    }

  private:
    void named(const std::string& name) {
        name_ = name;
        namedTemporary.dirFd = dirFd_;
        std::memcpy(namedTemporary.name, name.c_str(), name.size() + 1);
        namedTemporary.armed = 1;
    }

    FileSystem& fs_;
    int dirFd_;
    std::string base_;
    zl::Descriptor fd_;
    std::string name_;
};

}  // namespace

AuthFile::AuthFile(std::string displayName, FileSystem& fs, LockWait wait)
    : displayName_(std::move(displayName)), fs_(fs), wait_(wait) {}

int AuthFile::locate(const char* path) {
    std::deque<std::string> names;
    splitPath(path, names, false);
    const bool absolute = path[0] == '/';
    zl::Descriptor dir(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    // The path walked so far, as the messages show it.
    std::string shown = absolute ? "/" : "";
    std::string name = ".";
    int hops = 0;
    while (!names.empty()) {
        name = names.front();
        names.pop_front();
        zl::Descriptor next(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // A missing file is where a new one will go.
            if (errno == ENOENT && names.empty()) break;
            return errno;
        }
        struct stat st;
        if (fstat(next.get(), &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return ELOOP;
            // Another user's link in a folder that others may change may have been put there
            // to lead this run to a file of their choosing.
            if (!trustedOwner(st.st_uid) && !onlyTrustedMayChange(dir.get())) {
                refuseLink(shown + name, st.st_uid, "others may write the folder that holds it");
            }
            const std::string target = linkTarget(next.get(), st);
            if (target.empty()) return ENOENT;
            splitPath(target, names, true);
            if (target[0] == '/') {
                dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!dir.valid()) return errno;
                shown = "/";
            }
            name = ".";
            continue;
        }
        if (names.empty()) break;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        dir = std::move(next);
        shown += name + "/";
    }
    dir_ = std::move(dir);
    name_ = name;
    return 0;
}

int AuthFile::status(struct stat& st) const {
    return fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool AuthFile::mayWrite() const {
    return faccessat(dir_.get(), name_.c_str(), W_OK, 0) == 0;
}

int AuthFile::openLocked(bool mayWriteOnly) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dir_.get(), name_.c_str(), O_RDONLY | flags);
    // A file that may be written but not read can still be locked through a write-only
    // descriptor (nothing is written through it).
    if (fd < 0 && errno == EACCES && mayWriteOnly) {
        fd = openat(dir_.get(), name_.c_str(), O_WRONLY | flags);
    }
    return fd;
}

AuthFile::Lock AuthFile::lock(bool mayWriteOnly) {
    unlock();
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
        struct stat st;
        // Its type first: opening a device may do more than open it.
        if (int error = status(st)) {
            if (error == ENOENT) return Lock::kMissing;
            errno = error;
            return Lock::kOpenFailed;
        }
        if (S_ISLNK(st.st_mode)) {
            refuseLink(displayName_, st.st_uid, "it took the file's place during the run");
        }
        if (!S_ISREG(st.st_mode)) return Lock::kNotRegular;
        zl::Descriptor fd(openLocked(mayWriteOnly));
        if (!fd.valid()) {
            // Replaced between the two looks: look again.
            if (errno == ENOENT || errno == ELOOP) continue;
            return Lock::kOpenFailed;
        }
        if (fstat(fd.get(), &st) != 0) failWith("unable to lock file ", displayName_, errno);
        if (!S_ISREG(st.st_mode)) return Lock::kNotRegular;
        waitForLock(fd.get());
        // Another run may have replaced the file while we waited: then lock the new one.
        struct stat named;
        if (status(named) != 0 || !sameFile(named, st)) continue;
        if (fstat(fd.get(), &locked_) != 0) failWith("unable to lock file ", displayName_, errno);
        file_ = std::move(fd);
        return Lock::kHeld;
    }
    fail("file keeps being replaced: " + displayName_);
}

void AuthFile::waitForLock(int fd) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto pause = std::chrono::milliseconds(1);
    bool told = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) failWith("unable to lock file ", displayName_, errno);
        const auto waited = Clock::now() - start;
        if (waited >= wait_.limit) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", wait_.limit.count() / 1000.0);
            fail("unable to lock file " + displayName_ + ": another process has held it for " +
                 seconds + " s");
        }
        if (!told && waited >= wait_.notice) {
            std::fprintf(stderr, "%swaiting for %s: another process holds it\n", kMessagePrefix,
                         displayName_.c_str());
            told = true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kMaxLockPause));
    }
}

void AuthFile::unlock() {
    file_.reset();
}

bool AuthFile::unchangedSince(const struct stat& before) const {
    return file_.valid() && sameFile(locked_, before) && locked_.st_size == before.st_size &&
           locked_.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           locked_.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

ByteBuffer AuthFile::read() {
    if (lseek(file_.get(), 0, SEEK_SET) < 0) failWith("unable to read file ", displayName_, errno);
    return readAll(file_.get(), displayName_);
}

void AuthFile::removeStaleTemporaries() {
    if (!file_.valid()) return;
    zl::Descriptor listing(openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return;
    DIR* folder = fdopendir(listing.get());
    if (!folder) return;
    listing.release();
    const std::string prefix = "." + name_.substr(0, kMaxTempBaseName) + ".";
    while (const dirent* entry = readdir(folder)) {
        if (!isTemporaryName(entry->d_name, prefix)) continue;
        struct stat st;
        if (fstatat(dir_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only what a run of this tool could have left: one name, an owner it gives.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
        if (!trustedOwner(st.st_uid) && st.st_uid != locked_.st_uid) continue;
        fs_.unlink(dir_.get(), entry->d_name);
    }
    closedir(folder);
}

void AuthFile::unableToWrite(int error) const {
    failWith("unable to write file ", displayName_, error);
}

void AuthFile::replace(std::string_view content, const PendingHead& head) {
    struct stat now;
    const int error = status(now);
    if (error != 0 && error != ENOENT) fail("unable to open file " + displayName_);
    const bool exists = error == 0;
    // Whatever is there now must be what was locked; with no file locked, a new one has
    // appeared that must be locked first.
    if (exists != file_.valid() || (exists && !sameFile(now, locked_))) {
        if (exists && !S_ISREG(now.st_mode) && !S_ISLNK(now.st_mode)) {
            fail("unable to open file " + displayName_);
        }
        throw FileReplaced();
    }
    if (exists && !mayWrite()) fail("unable to open file " + displayName_);
    if (exists && now.st_nlink > 1) {
        // The other names may be anywhere, and one of them may have been made by someone who
        // may change this folder: writing in place would then write their choice of file.
        if (!onlyTrustedMayChange(dir_.get())) {
            fail("refusing to rewrite " + displayName_ + " in place: it has " +
                 std::to_string(now.st_nlink) +
                 " hard links and others may write the folder that holds it");
        }
        // A rename would leave the other names with the old content.
        return rewriteInPlace(content, head);
    }
    replaceThroughTemporary(content, head, exists ? &locked_ : nullptr);
}

// The last resort when no temporary file can take the file's place: the content is completed
// in memory first, room for it is reserved where the file grows, so that a full disk shows
// before the old bytes are overwritten.
void AuthFile::rewriteInPlace(std::string_view content, const PendingHead& head) {
    completeHead(head);
    zl::Descriptor fd(fs_.openAt(dir_.get(), name_.c_str(),
                                 O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ELOOP) throw FileReplaced();
        fail("unable to open file " + displayName_);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) unableToWrite(errno);
    if (!sameFile(st, locked_)) throw FileReplaced();
    // A half-rewritten file must not be left behind by a signal.
    EndingSignalsBlocked blocked;
    const off_t oldSize = st.st_size;
    const off_t newSize = static_cast<off_t>(content.size());
    if (newSize > oldSize && fs_.allocate(fd.get(), newSize) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        int error = errno;
        if (fs_.truncate(fd.get(), oldSize) != 0) {
            // Nothing more can be done: the content itself was not touched.
        }
        unableToWrite(error);
    }
    if (int error = writeAll(fs_, fd.get(), content, 0)) unableToWrite(error);
    if (fs_.truncate(fd.get(), newSize) != 0 || fs_.sync(fd.get(), false) != 0 || fd.close() != 0) {
        unableToWrite(errno);
    }
}

// Writes `content` to the new temporary file `fd` and syncs it. While the head is still being
// made alongside, the rest goes first and is synced together with the file's blocks, size and
// mode; once the head is complete, only its own bytes remain to be written into blocks that
// already exist, and fdatasync makes them as durable as fsync would. That costs a second sync,
// which is only won back when the head is made meanwhile.
static int writeTemporary(FileSystem& fs, int fd, std::string_view content,
                          const PendingHead& head) {
    if (head.size == 0 || !head.overlap()) {
        completeHead(head);
        if (int error = writeAll(fs, fd, content, 0)) return error;
        return fs.sync(fd, false) == 0 ? 0 : errno;
    }
    const off_t headSize = static_cast<off_t>(head.size);
    if (int error = writeAll(fs, fd, content.substr(head.size), headSize)) return error;
    if (fs.sync(fd, false) != 0) return errno;
    head.complete();
    if (int error = writeAll(fs, fd, content.substr(0, head.size), 0)) return error;
    return fs.sync(fd, true) == 0 ? 0 : errno;
}

void AuthFile::replaceThroughTemporary(std::string_view content, const PendingHead& head,
                                       const struct stat* old) {
    TemporaryRemovedOnSignal cleanup;
    Temporary temp(fs_, dir_.get(), name_);
    if (!temp.opened()) {
        if (old && (errno == EACCES || errno == EPERM)) return rewriteInPlace(content, head);
        if (errno == EACCES || errno == EPERM) fail("unable to open file " + displayName_);
        unableToWrite(errno);
    }
    if (old) {
        struct stat mine;
        if (fstat(temp.fd(), &mine) != 0) unableToWrite(errno);
        // The server may read the file under another owner or group: one we can't give the
        // temporary file rules out replacing it.
        if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
            fchown(temp.fd(), old->st_uid, old->st_gid) != 0) {
            return rewriteInPlace(content, head);
        }
    }
    const mode_t mode = old ? (old->st_mode & 07777) : (0666 & ~currentUmask());
    if (fchmod(temp.fd(), mode) != 0) unableToWrite(errno);
    if (int error = writeTemporary(fs_, temp.fd(), content, head)) unableToWrite(error);
    {
        EndingSignalsBlocked blocked;
        if (int error = temp.giveName()) unableToWrite(error);
        if (temp.close() != 0) unableToWrite(errno);
        // Nothing but another run should have changed the name while we held the lock, and
        // another run waits for it; anything else is not this run's file to replace.
        struct stat now;
        const int error = status(now);
        if (old ? (error != 0 || !sameFile(now, *old)) : error == 0 && S_ISREG(now.st_mode)) {
            temp.remove();
            throw FileReplaced();
        }
        if (fs_.rename(dir_.get(), temp.name().c_str(), name_.c_str()) != 0) {
            unableToWrite(errno);
        }
        temp.renamed();
    }
    syncFolder();
}

void AuthFile::syncFolder() {
    zl::Descriptor fd(openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder we may not read can't be synced; the rename itself has been made.
    if (!fd.valid()) return;
    if (fs_.sync(fd.get(), false) != 0 && errno != EINVAL) unableToWrite(errno);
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
        ssize_t n = ::read(fd, content.data() + used, content.size() - used);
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

}  // namespace realmkeep
