// Checking a user's password against the hash stored in the authentication file ("-v"): the
// file is only read, never locked or written.
#pragma once

#include <string>

#include "file_system.h"

namespace realmkeep {

enum class CheckResult { kMatch, kMismatch, kNoSuchUser };

// Loads `fileName` (UTF-8) and checks `password` against the hash stored for `userName`. An
// empty `password` is asked for as when adding a user (the prompt, or standard input read
// once), without the second entry on a terminal; there an empty line checks the empty
// password. Nothing is asked for a user who is not in the file. `password` is wiped before it
// returns. Throws std::runtime_error when the file can't be read or loaded, or the stored text
// is no hash that can be checked. The file is opened through `fs`.
CheckResult checkPassword(const std::string& fileName, const std::string& userName,
                          std::string& password, FileSystem& fs = systemFileSystem());

}  // namespace realmkeep
