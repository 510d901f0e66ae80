/*
 * Opens, locks, reads and replaces single files through a descriptor of the folder that holds
 * them. The folder is opened first; later steps use just the last part of the path inside that
 * descriptor, and the full path serves for messages. A file can be changed in two ways: through a
 * descriptor that appends under an exclusive lock, or by renaming a finished temporary file over
 * it, which takes no lock. The locking side therefore checks that the file it locked still has the
 * name. Failures are thrown as std::runtime_error with the path and the reason.
 */
#include "folder_file.h"

#include "zlidentity/key_folder.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace com {
namespace zelto {
namespace management {
namespace folder_file {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why) {
    throw std::runtime_error(what + " " + path + ": " + why);
}

// A write may take only part of the text, so it goes on from the bytes done. One interrupted by a
// signal before writing anything is repeated.
void writeAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, std::strerror(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// Inode numbers are unique only within one device, so both are compared.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Another run holds a lock for a few milliseconds (one short write); a wait that long means a
// run stopped while holding it, which must not hang this one.
bool lockWithin(int fd, int64_t waitMs) {
    // The steady clock keeps the wait right when the system time is changed. The lock is tried
    // before the time is checked, so even a wait of 0 makes one attempt.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= until) {
            // Sleeping or an interrupted try may have left another errno, and the caller chooses
            // its message by this value.
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the folder only when created is given, and then sets it to whether this call made it. An
// existing folder keeps its mode.
zl::Descriptor openFolder(const std::string& path, bool* created) {
    const std::string folder = folderOf(path);
    if (created != nullptr) {
        *created = ::mkdir(folder.c_str(), 0700) == 0;
        if (!*created && errno == ENOENT) {
            const std::string above = folderOf(folder);
            fail("cannot create", path,
                 "the folder " + above + " does not exist (only a missing last folder, " + folder +
                     ", is made; make " + above +
                     " first, or name a file in a folder that exists)");
        }
        // EEXIST also covers a name that is not a folder; the open below then fails through
        // O_DIRECTORY.
        if (!*created && errno != EEXIST) fail("cannot create", folder, std::strerror(errno));
    }
    zl::Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) fail("cannot open the folder of", path, std::strerror(errno));
    return fd;
}

// Returns the file open for appending with its exclusive lock held, which ends when the descriptor
// is closed. The result is invalid in one case only: create is false and the file does not exist.
zl::Descriptor openLocked(int folder, const std::string& path, bool create, int64_t lockWaitMs) {
    const std::string name = nameOf(path);
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // Bounded: each round means another run replaced the file between the open and the lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool made = false;
        zl::Descriptor fd;
        if (create) {
            // O_EXCL tells whether this run made the file, so the mode is set on a new file and
            // left alone on an existing one.
            fd.reset(::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0644));
            made = fd.valid();
        }
        if (!fd.valid() && (!create || errno == EEXIST)) {
            fd.reset(::openat(folder, name.c_str(), flags));
            if (!fd.valid() && errno == ENOENT && !create) return fd;
        }
        if (!fd.valid() && errno == ENOENT) continue;  // removed between the two opens
        if (!fd.valid() && errno == ELOOP) {
            fail("cannot open", path,
                 "it is a symbolic link, which is not followed when the file is written; name "
                 "the file it points to instead");
        }
        if (!fd.valid()) fail("cannot open", path, std::strerror(errno));
        struct stat opened;
        if (::fstat(fd.get(), &opened) != 0) fail("cannot open", path, std::strerror(errno));
        if (!S_ISREG(opened.st_mode)) fail("cannot open", path, "not a regular file");
        // The mode asked for, whatever the umask: the file holds nothing secret, and a tool run
        // by another user (a monitoring service) may read it.
        if (made && ::fchmod(fd.get(), 0644) != 0) fail("cannot write", path, std::strerror(errno));
        if (!lockWithin(fd.get(), lockWaitMs)) {
            fail("cannot lock", path,
                 errno == EWOULDBLOCK
                     ? "another run has held it for more than " +
                           std::to_string(lockWaitMs / 1000) + " s; try again once it has ended"
                     : std::strerror(errno));
        }
        struct stat named;
        // A rename between the open and the lock leaves the lock on a file that no longer has this
        // name, and lines appended there would be lost. The name is looked up again, and another
        // round starts unless it still leads to the locked file.
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(opened, named)) {
            return fd;
        }
    }
    fail("cannot open", path, "it is being replaced over and over by other runs");
}

std::string readSome(int fd, const std::string& path, std::size_t maxBytes, bool* whole) {
    std::string text;
    char buffer[8192];
    *whole = true;
    for (;;) {
        // Reads at the offset already reached, so the descriptor's own position is neither used
        // nor moved.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path, std::strerror(errno));
        }
        if (got == 0) return text;
        // A file of exactly maxBytes is still whole; one more byte is needed to clear the flag.
        // With a limit of 10000, a first read of 8192 leaves room for 1808, and a next read of
        // 1809 is cut.
        const std::size_t room = maxBytes - text.size();
        if (static_cast<std::size_t>(got) > room) {
            text.append(buffer, room);
            *whole = false;
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The new content is completed under another name in the same folder and then renamed, so a reader
// sees either the old file or the new one.
void replaceFile(int folder, const std::string& path, const std::string& content, mode_t mode) {
    const std::string name = nameOf(path);
    unsigned char random[6];
    // Six random bytes become 12 hex digits, which keeps runs writing at once apart. Should two
    // names still meet, O_EXCL makes the second fail instead of sharing the file.
    randombytes_buf(random, sizeof random);
    char suffix[2 * sizeof random + 1];
    sodium_bin2hex(suffix, sizeof suffix, random, sizeof random);
    // A leading dot: a listing of the folder does not show the half-written file.
    const std::string temporary = "." + name + "." + suffix;
    const std::string shown = folderOf(path) + "/" + temporary;
    zl::Descriptor fd(::openat(folder, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                               0600));
    if (!fd.valid()) fail("cannot create", shown, std::strerror(errno));
    try {
        // Set on the descriptor because the umask does not apply there; until then the file is
        // open to its owner only.
        if (::fchmod(fd.get(), mode) != 0)
            fail("cannot set the mode of", shown, std::strerror(errno));
        writeAll(fd.get(), content, shown);
        // The content must reach the disk before the rename, or a crash could leave the name on an
        // empty or partial file. Closing can report a late write error too, so it also comes
        // first.
        if (::fsync(fd.get()) != 0) fail("cannot write", shown, std::strerror(errno));
        if (fd.close() != 0) fail("cannot write", shown, std::strerror(errno));
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
            fail("cannot replace", path, std::strerror(errno));
        }
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        // The temporary file is gone by now and the file at path was not touched.
        throw;
    }
    // The rename itself lasts once the folder is synced.
    if (::fsync(folder) != 0) fail("cannot sync the folder of", path, std::strerror(errno));
}

}  // namespace folder_file
}  // namespace management
}  // namespace zelto
}  // namespace com

namespace com {
namespace zelto {
namespace management {

// Returns true only when this call made the folder. The opened descriptor is not kept, but opening
// it proves that the path leads to a usable folder; otherwise this throws.
bool makeKeyFolder(const std::string& path) {
    bool created = false;
    folder_file::openFolder(path, &created);
    return created;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
