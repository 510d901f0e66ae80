// The file system calls that change the user file, behind a small interface so that the tests
// can make any one of them fail (a full disk, an I/O error) or act between two of them. Each
// returns what the system call does: -1 with errno set on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace realmkeep {

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // openat(2).
    virtual int openAt(int dirFd, const char* name, int flags, mode_t mode);
    // pwrite(2).
    virtual ssize_t write(int fd, const void* data, size_t size, off_t offset);
    // fsync(2), or fdatasync(2) when `dataOnly`.
    virtual int sync(int fd, bool dataOnly);
    // Gives the unnamed file `fd` (opened with O_TMPFILE) the name `name` in `dirFd`.
    virtual int link(int fd, int dirFd, const char* name);
    // renameat(2) within one folder.
    virtual int rename(int dirFd, const char* from, const char* to);
    // unlinkat(2) of a file.
    virtual int unlink(int dirFd, const char* name);
    // fallocate(2) of the first `size` bytes.
    virtual int allocate(int fd, off_t size);
    // ftruncate(2).
    virtual int truncate(int fd, off_t size);
};

// The real file system.
FileSystem& systemFileSystem();

}  // namespace realmkeep
