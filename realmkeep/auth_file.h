// The authentication file on disk. A run may be made by root on a file in a folder that others
// can write, so the file is found once, by a walk that follows only the symbolic links that
// nobody else could have put in place, and every later step (locking, reading, replacing) goes
// through the descriptor of the folder that holds it: nothing is looked up by path again, and
// nothing is written anywhere but in that folder or in the file that was locked.
//
// An exclusive lock, taken only around reading, checking and writing, keeps concurrent runs
// from losing each other's changes; replacing the content through an unnamed temporary file
// and a rename leaves either the old or the new file after a failure or a crash, and nothing
// beside it.
//
// One concern a file: finding it (file_location.h), locking (file_lock.cpp), the temporary
// file (temporary_file.h), replacing the content (file_rewrite.cpp), the signals that end a run
// meanwhile (ending_signals.h).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "byte_buffer.h"
#include "file_system.h"
#include "user_stream.h"
#include "zlcommon/descriptor.h"

namespace realmkeep {

class TemporaryFile;

// How often a run follows a file that others keep replacing before it gives up. Each retry
// means another run has finished its change, so this bound is only reached by a file that
// something else rewrites without end.
constexpr int kMaxLockAttempts = 1000;

// How long a run waits for another process to release the file's lock: first quietly, then
// after saying so on standard error, and then it gives up. Any local user who may read the
// file can lock it, so the wait can't be unbounded.
struct LockWait {
    std::chrono::milliseconds notice{1000};
    std::chrono::milliseconds limit{10000};
};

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

// Thrown by AuthFile::replace when the name no longer leads to the locked file: nothing was
// written, and the caller locks and loads the file now there before trying again.
class FileReplaced : public std::exception {
  public:
    const char* what() const noexcept override { return "the file was replaced"; }
};

// One user file, found and locked through the folder that holds it. Messages name the file by
// `displayName`. Throws std::runtime_error with the reason where not said otherwise.
class AuthFile {
  public:
    explicit AuthFile(std::string displayName, FileSystem& fs = systemFileSystem(),
                      LockWait wait = LockWait());

    // Finds the folder that holds the file `path` names (in the C library's encoding), walking
    // it one name at a time. A symbolic link is followed only when its owner is root or the
    // caller, or when nobody but root or the caller may write the folder it is in; any other
    // throws, naming the link and its owner. Returns 0, or the errno of a name that could not
    // be looked up (ENOENT for a missing folder; a missing file itself is no error).
    int locate(const char* path);

    // lstat of the name in its folder: 0 or errno.
    int status(struct stat& st) const;
    // Whether the caller may write the file (access(2) with W_OK).
    bool mayWrite() const;

    enum class Lock { kHeld, kMissing, kNotRegular, kOpenFailed };
    // Opens the file without following a link or blocking (a FIFO or a device in its place is
    // found, not waited on), waits for its lock (see LockWait), and makes sure that the name
    // still leads to it; when another run replaced it meanwhile, the new one is locked instead.
    // `mayWriteOnly` lets a file that may be written but not read be locked too. kMissing: no
    // file of that name; kNotRegular: something else is there; kOpenFailed: it could not be
    // opened (errno kept). A symbolic link put in the file's place throws, naming its owner.
    Lock lock(bool mayWriteOnly);
    // Releases the lock.
    void unlock();
    // The locked file's status, as of its locking.
    const struct stat& locked() const { return locked_; }

    enum class Read { kOpened, kMissing, kNotRegular, kOpenFailed };
    // Opens the file for reading only, without locking it, as lock() opens it: without
    // following a link or blocking; a symbolic link put in the file's place throws, naming its
    // owner. kOpenFailed keeps errno.
    Read openForReading();

    // The whole content of the file locked or opened for reading.
    ByteBuffer read();
    // Reads the file locked or opened for reading from its start, a piece at a time, for as
    // long as it is locked or open; a read error throws.
    ReadFunction reader();

    // Removes the temporary files that runs killed before renaming them left beside the file:
    // regular files named as this tool names them, owned by root, the caller or the file's
    // owner. Only while the lock is held, when no other run can be making one.
    void removeStaleTemporaries();

    // Gives the file the new `content`, durably: written to an unnamed file in the same folder
    // with the old file's mode and owner, synced, named and renamed over the old one, then the
    // folder synced. Where that is impossible or would change the file's identity (folder not
    // writable, owner that can't be kept, several hard links) the file is rewritten in place.
    // A file with several hard links in a folder others may write is refused: its other name
    // could lead anywhere. SIGTERM, SIGINT and SIGHUP end the process without leaving a
    // temporary file. Throws FileReplaced (nothing written) when the name no longer leads to
    // the locked file; a failure before the rename leaves the old file as it was.
    //
    // The first `head.size` bytes of `content` are read only after `head.complete()`, which is
    // called once, before the file is touched; what it throws is passed on and leaves the old
    // file as it was. Where `head.overlap()` says so, the rest of the content is written and
    // synced before, so that the disk's work overlaps the making of the head.
    void replace(std::string_view content, const PendingHead& head = PendingHead());

    // Writes the rest of the content once the head's room is reserved.
    using RestWriter = std::function<bool(ChunkSink& out)>;
    // As replace, for content too large to hold: `writeRest` writes everything after the head
    // through `out` straight into the new file, and the head is filled in at `headRoom` (its
    // `size` bytes) by `head.complete()`. Gives the file the new content and returns true, or
    // returns false with the file and its folder as they were, where the rewrite could not be
    // streamed: writeRest returned false, or the file would have to be rewritten in place (see
    // replace), which needs the whole content first. Throws as replace does.
    bool replaceStreamed(const RestWriter& writeRest, char* headRoom, const PendingHead& head);

  private:
    // Whether the file is there, with its status in `now`, once it is sure that the name still
    // leads to the locked file (FileReplaced otherwise) and may be written.
    bool checkReplaceable(struct stat& now);
    // Makes `temp` ready to take the new content: owner, group and mode of `old` (or the
    // usual mode of a new file). False where the file must be rewritten in place instead.
    bool prepareTemporary(TemporaryFile& temp, const struct stat* old);
    // Names the written and synced `temp` and renames it over the file.
    void installTemporary(TemporaryFile& temp, const struct stat* old);
    int openLocked(bool mayWriteOnly);
    void waitForLock(int fd);
    void replaceThroughTemporary(std::string_view content, const PendingHead& head,
                                 const struct stat* old);
    void rewriteInPlace(std::string_view content, const PendingHead& head);
    void syncFolder();
    [[noreturn]] void unableToWrite(int error) const;
    [[noreturn]] void refuseTakenPlace(uid_t owner) const;

    std::string displayName_;
    FileSystem& fs_;
    LockWait wait_;
    // The folder that holds the file (O_PATH) and the file's name in it.
    zl::Descriptor dir_;
    std::string name_;
    // The locked file (or the one opened for reading), and its status when it was locked; no
    // descriptor when there is no file.
    zl::Descriptor file_;
    struct stat locked_ {};
};

// The whole content of `fd` from its current offset. A read error is reported rather than
// taken for the end of the file: the rewrite would otherwise drop every user after it.
ByteBuffer readAll(int fd, const std::string& displayName);

}  // namespace realmkeep
