/*
 * Passes file operations straight to the Linux calls, leaving errno as they set it; only naming an
 * unnamed file has a second attempt. The object holds no state, so one shared instance is enough.
 */
#include "file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace realmkeep {

int FileSystem::openAt(int dirFd, const char* name, int flags, mode_t mode) {
    return ::openat(dirFd, name, flags, mode);
}

ssize_t FileSystem::write(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}

int FileSystem::sync(int fd, bool dataOnly) {
    return dataOnly ? ::fdatasync(fd) : ::fsync(fd);
}

int FileSystem::link(int fd, int dirFd, const char* name) {
    // Through /proc, which needs no privilege; without /proc mounted, by the descriptor
    // itself, which needs CAP_DAC_READ_SEARCH.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // The /proc entry is itself a symbolic link; without AT_SYMLINK_FOLLOW the call would try to
    // link that entry, not the open file.
    if (::linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    // Other errors, such as EEXIST for a name already taken, go straight back.
    if (errno != ENOENT) return -1;
    return ::linkat(fd, "", dirFd, name, AT_EMPTY_PATH);
}

int FileSystem::rename(int dirFd, const char* from, const char* to) {
    return ::renameat(dirFd, from, dirFd, to);
}

int FileSystem::unlink(int dirFd, const char* name) {
    return ::unlinkat(dirFd, name, 0);
}

int FileSystem::allocate(int fd, off_t size) {
    // Mode 0 also grows the file when size exceeds its length.
    return ::fallocate(fd, 0, 0, size);
}

int FileSystem::truncate(int fd, off_t size) {
    return ::ftruncate(fd, size);
}

FileSystem& systemFileSystem() {
    static FileSystem system;
    return system;
}

}  // namespace realmkeep
