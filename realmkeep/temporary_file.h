// The file that takes the new content before it is renamed over the user file: unnamed while
// it is written where the file system allows, named ".NAME.XXXXXX" beside the user file only
// just before the rename, and removed on every way out that is not the rename, an ending
// signal included.
#pragma once

#include <sys/types.h>

#include <string>

#include "ending_signals.h"
#include "file_system.h"
#include "zlcommon/descriptor.h"

namespace realmkeep {

// A new temporary file in the folder `dirFd` for the file named `base` there. Only one may
// have a name at a time: an ending signal removes the one that has.
class TemporaryFile {
  public:
    // Opens the file (0600): unnamed where the folder allows, named from the start otherwise.
    // See opened() and errno for the outcome.
    TemporaryFile(FileSystem& fs, int dirFd, std::string base);
    // Removes the name unless it was renamed into place.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool opened() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    int close() { return fd_.close(); }

    // Gives the file its name, with the ending signals blocked. 0 or errno.
    int giveName();
    // Removes the name, with the ending signals blocked.
    void remove();
    // The name is gone (renamed into place), with the ending signals blocked.
    void renamed();

  private:
    void named(const std::string& name);

    // First, so that it is in place before there is a name and goes only after the name.
    EndingSignalGuard removedOnSignal_;
    FileSystem& fs_;
    int dirFd_;
    std::string base_;
    zl::Descriptor fd_;
    std::string name_;
};

// Removes from the folder `dirFd` the temporary files that runs killed before renaming them
// left beside the file `base`: regular files with one name, named as TemporaryFile names them,
// owned by root, the caller or `fileOwner`. Only while the file's lock is held, when no other
// run can be making one.
void removeStaleTemporaries(FileSystem& fs, int dirFd, const std::string& base, uid_t fileOwner);

}  // namespace realmkeep
