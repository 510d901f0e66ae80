// Locking the user file: an exclusive flock(2) on the file the name leads to, waited for within
// a bound, and taken again on the new file when another run replaced it meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "auth_file.h"
#include "file_location.h"
#include "messages.h"

namespace realmkeep {
namespace {

// The longest pause between two tries for a lock another process holds.
constexpr auto kMaxLockPause = std::chrono::milliseconds(20);

}  // namespace

int AuthFile::openLocked(bool mayWriteOnly) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = fs_.openAt(dir_.get(), name_.c_str(), O_RDONLY | flags, 0);
    // A file that may be written but not read can still be locked through a write-only
    // descriptor (nothing is written through it).
    if (fd < 0 && errno == EACCES && mayWriteOnly) {
        fd = fs_.openAt(dir_.get(), name_.c_str(), O_WRONLY | flags, 0);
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
        if (S_ISLNK(st.st_mode)) refuseTakenPlace(st.st_uid);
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

}  // namespace realmkeep
