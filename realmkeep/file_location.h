// Finding a file the way a run by root may safely follow a path in folders that others can
// write: one name at a time from a folder descriptor, following only the symbolic links that
// nobody else could have put in place, and keeping the descriptor of the folder reached, so
// that every later step is made through it and nothing is looked up by path again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "file_system.h"
#include "zlcommon/descriptor.h"

namespace realmkeep {

// Where a path leads: the folder that holds the file (an O_PATH descriptor) and the file's
// name in it. The file itself need not exist.
struct FileLocation {
    zl::Descriptor dir;
    std::string name;
};

// Walks `path` (in the C library's encoding) one name at a time, opening each through `fs`. A
// symbolic link is followed only when its owner is root or the caller, or when nobody but root or
// the caller may write the folder it is in; any other throws, naming the link and its owner.
// Returns 0 with `found` set, or the errno of a name that could not be looked up (ENOENT for a
// missing folder; a missing file itself is no error).
int locateFile(FileSystem& fs, const char* path, FileLocation& found);

// Whether the owner `uid` is root or the caller.
bool trustedOwner(uid_t uid);

// Whether nobody but root and the caller may add, remove or rename what a folder holds.
bool onlyTrustedMayChange(int dirFd);

// Whether two status results are of one file.
bool sameFile(const struct stat& a, const struct stat& b);

// Throws: refusing to follow the symbolic link `link`, owned by `owner`, because of `why`.
[[noreturn]] void refuseLink(const std::string& link, uid_t owner, const char* why);

}  // namespace realmkeep
