// Replacing a file so that a reader at any moment sees either the old content or the new, never
// a part: what a collector that reads the file on its own schedule needs.
#pragma once

#include <string>

// The steps of replaceFile that tests need to reach: a run stopped in the middle of its write,
// and a file system without unnamed files.
struct ReplaceFileSteps {
    // Write to an unnamed file (O_TMPFILE) and name it only once it is whole. Off: write to a
    // named temporary file from the start, as on file systems without unnamed files.
    bool unnamedFirst = true;
    // Called after the content is written, before it is synced.
    void (*afterWrite)() = nullptr;
};

// Writes `content` to a new file in `path`'s folder, makes it readable as a file the process
// creates normally would be (0666 less the umask), syncs it, puts it in `path`'s place in one
// step and syncs the folder. The new file is written unnamed (O_TMPFILE) and gets a name
// (".NAME.XXXXXX", which node_exporter's collector skips) only once it is whole and synced, just
// before the rename: a run ended by any signal, SIGKILL included, while it writes leaves nothing
// behind. Where the file system has no unnamed files the temporary file is named from the start.
// The calling thread holds every signal it can from the moment a temporary file has a name
// until it is renamed, and each run first removes what earlier runs killed in that moment left
// (regular files of the caller named as this function names them for `path`): a folder lock
// keeps runs on the same folder from removing each other's file.
// On failure the temporary file is removed, `path` is left as it was, and `problem` says what
// failed and why ("cannot create a temporary file in /x: Permission denied").
bool replaceFile(const std::string& path, const std::string& content, std::string* problem,
                 const ReplaceFileSteps& steps = ReplaceFileSteps());
