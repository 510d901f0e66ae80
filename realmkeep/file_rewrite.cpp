// Rewriting the user file durably: the new content goes to a temporary file in the same folder,
// which is synced, renamed over the old file, and the folder synced after it; where that would
// change the file's identity, the file is rewritten in place instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "auth_file.h"
#include "ending_signals.h"
#include "file_location.h"
#include "messages.h"
#include "temporary_file.h"

namespace realmkeep {
namespace {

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

// Writes `content` to the new temporary file `fd` and syncs it. While the head is still being
// made alongside, the rest goes first and is synced together with the file's blocks, size and
// mode; once the head is complete, only its own bytes remain to be written into blocks that
// already exist, and fdatasync makes them as durable as fsync would. That costs a second sync,
// which is only won back when the head is made meanwhile.
int writeTemporary(FileSystem& fs, int fd, std::string_view content, const PendingHead& head) {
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

}  // namespace

void AuthFile::unableToWrite(int error) const {
    failWith("unable to write file ", displayName_, error);
}

bool AuthFile::checkReplaceable(struct stat& now) {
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
    return exists;
}

void AuthFile::replace(std::string_view content, const PendingHead& head) {
    struct stat now;
    const bool exists = checkReplaceable(now);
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

bool AuthFile::replaceStreamed(const RestWriter& writeRest, char* headRoom,
                               const PendingHead& head) {
    struct stat now;
    if (!checkReplaceable(now) || now.st_nlink > 1) return false;
    TemporaryFile temp(fs_, dir_.get(), name_);
    if (!prepareTemporary(temp, &locked_)) return false;
    off_t offset = static_cast<off_t>(head.size);
    int error = 0;
    ChunkSink out([&](std::string_view bytes) {
        if (error == 0) error = writeAll(fs_, temp.fd(), bytes, offset);
        offset += static_cast<off_t>(bytes.size());
    });
    // Unwritten, the unnamed file goes with its descriptor, a named one with `temp`.
    if (!writeRest(out)) return false;
    if (error != 0) unableToWrite(error);
    // As writeTemporary: the rest is synced while the head is still being made alongside.
    const bool overlap = head.size > 0 && head.overlap();
    if (overlap && fs_.sync(temp.fd(), false) != 0) unableToWrite(errno);
    completeHead(head);
    error = writeAll(fs_, temp.fd(), std::string_view(headRoom, head.size), 0);
    if (error != 0) unableToWrite(error);
    if (fs_.sync(temp.fd(), overlap) != 0) unableToWrite(errno);
    installTemporary(temp, &locked_);
    return true;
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

void AuthFile::replaceThroughTemporary(std::string_view content, const PendingHead& head,
                                       const struct stat* old) {
    TemporaryFile temp(fs_, dir_.get(), name_);
    if (!prepareTemporary(temp, old)) return rewriteInPlace(content, head);
    if (int error = writeTemporary(fs_, temp.fd(), content, head)) unableToWrite(error);
    installTemporary(temp, old);
}

bool AuthFile::prepareTemporary(TemporaryFile& temp, const struct stat* old) {
    if (!temp.opened()) {
        if (old && (errno == EACCES || errno == EPERM)) return false;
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
            return false;
        }
    }
    const mode_t mode = old ? (old->st_mode & 07777) : (0666 & ~currentUmask());
    if (fchmod(temp.fd(), mode) != 0) unableToWrite(errno);
    return true;
}

void AuthFile::installTemporary(TemporaryFile& temp, const struct stat* old) {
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

}  // namespace realmkeep
