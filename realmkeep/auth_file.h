// The authentication file on disk: an exclusive lock that keeps concurrent runs from losing
// each other's changes, reading it whole, and replacing its content so that a failure or a
// crash leaves either the old or the new file, never a mix.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "byte_buffer.h"

namespace realmkeep {

// A descriptor of the file with an exclusive flock on it. The lock is the kernel's, so a
// crashed run can't leave it behind; closing the descriptor releases it.
class FileLock {
  public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int fd() const { return fd_; }
    void release();

  private:
    int fd_ = -1;
};

// How often a run follows a file that others keep replacing before it gives up. Each retry
// means another run has finished its change, so this bound is only reached by a file that
// something else rewrites without end.
constexpr int kMaxLockAttempts = 1000;

// Waits for the exclusive lock on `fd`, opened through `path`, and says whether `path` still
// names that same file. False means it was replaced while we waited: lock the new one instead.
// `displayName` names the file in messages. Throws std::runtime_error when locking fails.
bool lockAndConfirm(int fd, const char* path, const std::string& displayName);

// Locks the regular file at `path` if there is one that may be opened; an empty lock otherwise
// (nothing to protect, or nothing we could hold: writing it will then report the problem).
FileLock lockExisting(const char* path, const std::string& displayName);

// The whole content of `fd` from its current offset. A read error is reported rather than
// taken for the end of the file: the rewrite would otherwise drop every user after it.
ByteBuffer readAll(int fd, const std::string& displayName);

// The first bytes of the new content when they are still being made as the rewrite starts
// (the new users' lines wait for their hashes).
struct PendingHead {
    // How many bytes; none are pending when 0.
    size_t size = 0;
    // Whether to write and sync the rest of the content first, while the head is being made:
    // worth it only while it is being made alongside, not once it is ready.
    std::function<bool()> overlap;
    // Fills in the first `size` bytes of the content, waiting for them. May throw.
    std::function<void()> complete;
};

// Gives the file at `path` (followed through symbolic links, which stay in place) the new
// `content`, durably: written to a temporary file in the same directory with the old file's
// mode and owner, synced, renamed over the old one, then the directory synced. Where that is
// impossible or would change the file's identity (directory not writable, owner that can't be
// kept, several hard links) the file is rewritten in place from `content`. Throws
// std::runtime_error naming the file and the reason; a failure before the rename leaves the
// old file exactly as it was.
//
// The first `head.size` bytes of `content` are read only after `head.complete()`, which is
// called once, before the file at `path` is touched; what it throws is passed on and leaves
// the old file as it was. Where `head.overlap()` says so, the rest of the content is written
// and synced before, so that the disk's work overlaps the making of the head.
void replaceFile(const char* path, const std::string& displayName, std::string_view content,
                 const PendingHead& head);
inline void replaceFile(const char* path, const std::string& displayName,
                        std::string_view content) {
    replaceFile(path, displayName, content, PendingHead());
}

}  // namespace realmkeep
