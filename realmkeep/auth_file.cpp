// The user file found and read. Its other concerns have files of their own: the walk that finds
// it in file_location.cpp, locking in file_lock.cpp, the new content's file in
// temporary_file.cpp and replacing the content in file_rewrite.cpp.
#include "auth_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_location.h"
#include "messages.h"
#include "temporary_file.h"

namespace realmkeep {

AuthFile::AuthFile(std::string displayName, FileSystem& fs, LockWait wait)
    : displayName_(std::move(displayName)), fs_(fs), wait_(wait) {}

int AuthFile::locate(const char* path) {
    FileLocation found;
    if (int error = locateFile(fs_, path, found)) return error;
    dir_ = std::move(found.dir);
    name_ = std::move(found.name);
    return 0;
}

int AuthFile::status(struct stat& st) const {
    return fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool AuthFile::mayWrite() const {
    return faccessat(dir_.get(), name_.c_str(), W_OK, 0) == 0;
}

void AuthFile::refuseTakenPlace(uid_t owner) const {
    refuseLink(displayName_, owner, "it took the file's place during the run");
}

AuthFile::Read AuthFile::openForReading() {
    unlock();
    struct stat st;
    // Its type first: opening a device may do more than open it.
    if (int error = status(st)) {
        if (error == ENOENT) return Read::kMissing;
        errno = error;
        return Read::kOpenFailed;
    }
    if (S_ISLNK(st.st_mode)) refuseTakenPlace(st.st_uid);
    if (!S_ISREG(st.st_mode)) return Read::kNotRegular;
    zl::Descriptor fd(fs_.openAt(dir_.get(), name_.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!fd.valid()) {
        if (errno == ENOENT) return Read::kMissing;
        // Swapped for a link since the look above.
        if (errno == ELOOP && status(st) == 0 && S_ISLNK(st.st_mode)) refuseTakenPlace(st.st_uid);
        return Read::kOpenFailed;
    }
    if (fstat(fd.get(), &st) != 0) return Read::kOpenFailed;
    if (!S_ISREG(st.st_mode)) return Read::kNotRegular;
    file_ = std::move(fd);
    return Read::kOpened;
}

ByteBuffer AuthFile::read() {
    if (lseek(file_.get(), 0, SEEK_SET) < 0) failWith("unable to read file ", displayName_, errno);
    return readAll(file_.get(), displayName_);
}

ReadFunction AuthFile::reader() {
    if (lseek(file_.get(), 0, SEEK_SET) < 0) failWith("unable to read file ", displayName_, errno);
    return [this](char* buffer, size_t size) -> size_t {
        for (;;) {
            ssize_t n = ::read(file_.get(), buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) failWith("unable to read file ", displayName_, errno);
        }
    };
}

void AuthFile::removeStaleTemporaries() {
    if (!file_.valid()) return;
    realmkeep::removeStaleTemporaries(fs_, dir_.get(), name_, locked_.st_uid);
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
