// Files of identity that are rewritten in place, through a descriptor of their folder opened once
// (so that a folder renamed or replaced midway is never written into by name): opening, locking,
// reading and replacing them. Every error is a std::runtime_error naming the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "zlcommon/descriptor.h"

namespace com {
namespace zelto {
namespace management {
namespace folder_file {

// The folder and the name of `path` ("." and `path` when it has no slash).
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// The folder of `path`, opened (links followed, as any path the user names); with
// `created` non-null, a missing last folder is made first with mode 0700 (it holds keys) and
// `*created` tells whether it was. A folder further up that is missing is an error naming it.
zl::Descriptor openFolder(const std::string& path, bool* created = nullptr);

// The file `name` in `folder`, opened for reading and writing and locked (flock, exclusive)
// against the other runs that rewrite or extend it; with `create`, made (mode 0644) when it is
// missing, else an invalid descriptor when it is missing. A symbolic link is refused, not
// followed. Waits for another run's lock at most `lockWaitMs`. The descriptor is the file that
// bears the name when the lock was taken: a file replaced while it waited is opened again.
zl::Descriptor openLocked(int folder, const std::string& path, bool create, int64_t lockWaitMs);

// At most `maxBytes` of the opened file from its start; `whole` tells whether that was all of it.
std::string readSome(int fd, const std::string& path, std::size_t maxBytes, bool* whole);

// Writes `content` to a new temporary file in the folder, with `mode`, syncs it, renames it over
// `name` and syncs the folder: a reader sees the old file or the new one, never a part. On failure
// the temporary file is removed and `name` left as it was.
void replaceFile(int folder, const std::string& path, const std::string& content, mode_t mode);

}  // namespace folder_file
}  // namespace management
}  // namespace zelto
}  // namespace com
