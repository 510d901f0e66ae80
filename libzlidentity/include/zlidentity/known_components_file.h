// The known-components file on disk (format in known_components_list.h and docs/keys.md): read
// forgivingly, extended by a run that meets a component, and rid of an address's lines. The runs
// that write it take a lock on it (flock), so that a line added while another run removes lines
// is never lost; a line appended by hand ("probectl --scan-key >> FILE") at that very moment
// takes no lock and may be. Every error is a std::runtime_error whose text names the file.
#pragma once

#include <cstdint>
#include <string>

#include "zlidentity/identity_file.h"
#include "zlidentity/known_components_list.h"

namespace com {
namespace zelto {
namespace management {

// The longest wait for another run's lock on the file: far longer than a run holds it.
constexpr int64_t kKnownComponentsLockWaitMs = 10000;

// The entries of the file at `path`; links are followed. `missingIsEmpty`: a file that does not
// exist lists no component, rather than being an error. Of a file larger than
// kMaxIdentityFileBytes the lines within that limit are read and the rest is skipped with a
// warning. Throws only when the file cannot be read at all.
KnownComponents readKnownComponentsFile(const std::string& path, bool missingIsEmpty = false);

struct RecordedComponent {
    uint32_t line = 0;   // where the key is recorded
    bool added = false;  // false: it was already, and nothing was written
};

// Records `key` for `host`:`port` in the file at `path` unless a line holds it already, never
// rewriting what is there: a file edited by hand keeps every byte. A missing file is created with
// mode 0644, and a missing folder above it with 0700 (the folder holds the user's keys too). A
// file whose last line lacks its LF gets one first, so that the new line is not glued to it. A
// symbolic link is refused. A file that already holds as many entries or bytes as are read is
// refused: a line past them would never be read.
RecordedComponent recordKnownComponent(const std::string& path, const std::string& host,
                                       uint16_t port, const IdentityKey& key);

struct RemovedComponents {
    std::vector<uint32_t> lines;  // the lines removed, as they were numbered; none: untouched
    bool fileExists = false;
};

// Removes every plain line that records `host`:`port`, whatever its key, as `ssh-keygen -R`
// does: the file is replaced at once by a copy without them (a temporary file in the same folder,
// synced and renamed; its mode kept), every other byte kept. A file with no such line, or none,
// is left untouched. A symbolic link is refused, as when a line is added.
RemovedComponents removeKnownComponent(const std::string& path, const std::string& host,
                                       uint16_t port);

}  // namespace management
}  // namespace zelto
}  // namespace com
