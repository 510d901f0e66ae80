#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zlcommon/descriptor.h"

namespace {

// How long a run waits for another run's folder lock. The lock is held only to clear leftovers,
// name the file and rename it (the content is written before), so a holder that keeps it longer
// is stuck.
constexpr int kLockWaitMs = 2000;
constexpr int kLockPollMs = 10;

// The random part of a temporary name: as mkstemp makes it, so that leftovers of earlier
// versions, which used mkstemp, are recognised too.
constexpr size_t kRandomLength = 6;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 100;

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fail(std::string* problem, const std::string& what) {
    *problem = what + ": " + std::strerror(errno);
    return false;
}

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ".NAME." followed by kRandomLength characters of the alphabet.
bool isTemporaryName(const char* entry, const std::string& prefix) {
    if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
    const char* random = entry + prefix.size();
    if (std::strlen(random) != kRandomLength) return false;
    for (const char* c = random; *c != '\0'; ++c) {
        if (std::strchr(kAlphabet, *c) == nullptr) return false;
    }
    return true;
}

std::string randomName(const std::string& prefix) {
    unsigned char bytes[kRandomLength] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No random source: the name need not be secret, only unlikely to be taken, and a
            // taken one is tried again.
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            for (size_t i = got; i < sizeof bytes; ++i) {
                bytes[i] = static_cast<unsigned char>((now.tv_nsec >> (3 * i)) ^ ::getpid());
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    std::string name = prefix;
    for (unsigned char b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
    return name;
}

// Holds off every signal that can be held on the calling thread while it lives, so that no
// handler ends the process between naming a temporary file and renaming it.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        held_ = ::pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
    }
    ~SignalsHeld() {
        if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_{};
    bool held_ = false;
};

// One replacement of a file, every step through the descriptor of its folder.
class Replacement {
  public:
    Replacement(const std::string& path, std::string* problem)
        : folder_(folderOf(path)),
          name_(nameOf(path)),
          prefix_("." + name_ + "."),
          problem_(problem) {}

    bool run(const std::string& content, const ReplaceFileSteps& steps) {
        dir_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_.valid()) return fail(problem_, "cannot create a temporary file in " + folder_);
        if (steps.unnamedFirst) {
            zl::Descriptor unnamed(
                ::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (unnamed.valid()) return replaceWithUnnamed(std::move(unnamed), content, steps);
            if (!unnamedUnsupported(errno)) {
                return fail(problem_, "cannot create a temporary file in " + folder_);
            }
        }
        return replaceWithNamed(content, steps);
    }

  private:
    // What openat(O_TMPFILE) gives where the kernel (EISDIR, EINVAL) or the file system
    // (EOPNOTSUPP) has no unnamed files.
    static bool unnamedUnsupported(int error) {
        return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
    }

    bool fill(int fd, const std::string& content, const ReplaceFileSteps& steps,
              const std::string& what) {
        if (::fchmod(fd, creationMode()) != 0)
            return fail(problem_, "cannot set the mode of " + what);
        if (!writeAll(fd, content)) return fail(problem_, "cannot write " + what);
        if (steps.afterWrite != nullptr) steps.afterWrite();
        if (::fsync(fd) != 0) return fail(problem_, "cannot sync " + what);
        return true;
    }

    bool replaceWithUnnamed(zl::Descriptor unnamed, const std::string& content,
                            const ReplaceFileSteps& steps) {
        if (!fill(unnamed.get(), content, steps, "a temporary file in " + folder_)) return false;
        if (!lockFolder()) return false;
        removeLeftovers();
        const SignalsHeld held;
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            temporary_ = randomName(prefix_);
            if (linkUnnamed(unnamed.get())) return renameAndSync();
            if (errno == EEXIST) continue;
            // A kernel that makes unnamed files but cannot name them here (no /proc, say):
            // the content is written again the other way.
            if (errno == ENOENT || errno == EPERM || errno == EACCES) break;
            temporary_.clear();
            return fail(problem_, "cannot name a temporary file in " + folder_);
        }
        temporary_.clear();
        if (errno == EEXIST) return fail(problem_, "cannot name a temporary file in " + folder_);
        return replaceWithNamed(content, steps);
    }

    // Names the unnamed file: directly where the process may (CAP_DAC_READ_SEARCH), otherwise
    // through its /proc entry, which needs no privilege.
    bool linkUnnamed(int fd) const {
        if (::linkat(fd, "", dir_.get(), temporary_.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno == EEXIST) return false;
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        return ::linkat(AT_FDCWD, self, dir_.get(), temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }

    bool replaceWithNamed(const std::string& content, const ReplaceFileSteps& steps) {
        if (!lockFolder()) return false;
        removeLeftovers();
        const SignalsHeld held;
        zl::Descriptor fd;
        for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
            temporary_ = randomName(prefix_);
            fd.reset(::openat(dir_.get(), temporary_.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.valid() && errno != EEXIST) break;
        }
        if (!fd.valid()) {
            temporary_.clear();
            return fail(problem_, "cannot create a temporary file in " + folder_);
        }
        const std::string what = folder_ + "/" + temporary_;
        if (!fill(fd.get(), content, steps, what)) return removeTemporary();
        if (fd.close() != 0) {
            fail(problem_, "cannot close " + what);
            return removeTemporary();
        }
        return renameAndSync();
    }

    bool renameAndSync() {
        const std::string what = folder_ + "/" + temporary_;
        if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name_.c_str()) != 0) {
            fail(problem_, "cannot rename " + what + " to " + folder_ + "/" + name_);
            return removeTemporary();
        }
        temporary_.clear();
        // The rename itself lasts once the folder is synced.
        if (::fsync(dir_.get()) != 0) return fail(problem_, "cannot sync " + folder_);
        return true;
    }

    // Keeps the problem already set; always false.
    bool removeTemporary() {
        const int error = errno;
        ::unlinkat(dir_.get(), temporary_.c_str(), 0);
        temporary_.clear();
        errno = error;
        return false;
    }

    // An exclusive lock on the folder, so that no run removes as a leftover the temporary file
    // another run is about to rename.
    bool lockFolder() {
        for (int waited = 0;; waited += kLockPollMs) {
            if (::flock(dir_.get(), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return fail(problem_, "cannot lock " + folder_);
            }
            if (waited >= kLockWaitMs) {
                *problem_ = "cannot lock " + folder_ + ": another process has held it for " +
                            std::to_string(kLockWaitMs / 1000) + " s";
                return false;
            }
            const timespec pause{0, kLockPollMs * 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }

    // The temporary files of this file that runs killed between naming and renaming left: only
    // regular files of this user, named exactly as this tool names them. Nothing else is
    // touched, and a failure only leaves a file for the next run.
    void removeLeftovers() const {
        const int listing = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        DIR* entries = ::fdopendir(listing);
        if (entries == nullptr) {
            ::close(listing);
            return;
        }
        while (const dirent* entry = ::readdir(entries)) {
            if (!isTemporaryName(entry->d_name, prefix_)) continue;
            struct stat st {};
            if (::fstatat(dir_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
            ::unlinkat(dir_.get(), entry->d_name, 0);
        }
        ::closedir(entries);
    }

    const std::string folder_;
    const std::string name_;
    const std::string prefix_;
    std::string* problem_;
    zl::Descriptor dir_;
    std::string temporary_;  // the name the new file has in the folder, while it has one
};

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, std::string* problem,
                 const ReplaceFileSteps& steps) {
    Replacement replacement(path, problem);
    return replacement.run(content, steps);
}
