// Replacing a file so that a reader at any moment sees either the old content or the new, never
// a part: what a collector that reads the file on its own schedule needs.
#pragma once

#include <string>

// Writes `content` to a new temporary file in `path`'s folder, makes it readable as a file the
// process creates normally would be (0666 less the umask), syncs it, renames it over `path` and
// syncs the folder. On failure the temporary file is removed, `path` is left as it was, and
// `problem` says what failed and why ("cannot create a temporary file in /x: Permission denied").
bool replaceFile(const std::string& path, const std::string& content, std::string* problem);
