/*
 * Reads a known-components file, appends a line to it or takes lines out of it, with the parser
 * deciding what a text lists. Reading takes no lock and makes do with the part of a large file
 * that fits the limit. The two writers open the folder first, then the file with its lock, and
 * only then read, so that what they decide still holds against other locking runs when they write.
 * Adding appends in place and syncs; removing builds a complete copy and swaps it in. Line numbers
 * count from 1 in the text as it was read.
 */
#include "zlidentity/known_components_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "folder_file.h"
#include "zlcommon/descriptor.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// What a removal reads and rewrites whole: well past what is read as a list, so that a file that
// grew too large can still be rid of lines by the tool.
constexpr std::size_t kMaxRewrittenBytes = 16u << 20;

// Builds the text as "<what> <path>: <why>", for instance "cannot write /x: No space left on
// device".
[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why) {
    throw std::runtime_error(what + " " + path + ": " + why);
}

// The opened file within the read limit, cut after its last whole line when it is larger.
KnownComponents parseOpened(int fd, const std::string& path) {
    bool whole = true;
    std::string text = folder_file::readSome(fd, path, kMaxIdentityFileBytes, &whole);
    if (!whole) {
        // A line cut by the limit must not be parsed as if it were complete. With "a\nb\npar" the
        // last LF is at 3 and four bytes stay, "a\nb\n"; with no LF at all nothing is kept.
        const std::size_t lastEnd = text.rfind('\n');
        text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    }
    KnownComponents list = parseKnownComponents(text, path);
    if (!whole) {
        list.warnings.push_back("known-components file " + path + ": larger than " +
                                std::to_string(kMaxIdentityFileBytes) +
                                " bytes; the lines past byte " + std::to_string(text.size()) +
                                " are skipped");
    }
    return list;
}

// Counts line ends, so a last line without its LF is not included.
uint32_t lineCount(const std::string& text) {
    return static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

KnownComponents readKnownComponentsFile(const std::string& path, bool missingIsEmpty) {
    const std::string what = "known-components file";
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // Comes straight after the open, while errno is still its own. Parsing an empty text rather
    // than returning a bare value keeps the file's name in later lookups.
    if (!fd.valid() && errno == ENOENT && missingIsEmpty) return parseKnownComponents("", path);
    if (!fd.valid()) fail(what, path, std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail(what, path, std::strerror(errno));
    // Asked of the descriptor and not of the path, so the answer is about the very file that is
    // then read.
    if (!S_ISREG(st.st_mode)) fail(what, path, "not a regular file");
    return parseOpened(fd.get(), path);
}

RecordedComponent recordKnownComponent(const std::string& path, const std::string& host,
                                       uint16_t port, const IdentityKey& key) {
    bool created = false;
    const zl::Descriptor folder = folder_file::openFolder(path, &created);
    const zl::Descriptor fd =
        folder_file::openLocked(folder.get(), path, true, kKnownComponentsLockWaitMs);
    bool whole = true;
    const std::string text = folder_file::readSome(fd.get(), path, kMaxIdentityFileBytes, &whole);
    const KnownComponents list = parseKnownComponents(text, path);
    const KnownLookup found = list.lookup(host, port, key);
    // Only an exact match ends here. With kChanged the address has other keys, and the new one is
    // added beside them.
    if (found.status == KnownStatus::kKnown) return RecordedComponent{found.line, false};
    std::string line = knownComponentLine(host, port, key);
    const bool needsEnd = !text.empty() && text.back() != '\n';
    if (needsEnd) line.insert(line.begin(), '\n');
    // The size includes the LF put in front, if any: a text of 1048500 bytes takes a line of 76
    // but not of 77. Authorities count towards the entry limit too.
    if (!whole || text.size() + line.size() > static_cast<std::size_t>(kMaxIdentityFileBytes) ||
        list.components.size() + list.authorities.size() >= kMaxListedKeys) {
        fail("cannot add a line to", path,
             "it holds as many lines as are read (" + std::to_string(kMaxListedKeys) +
                 " entries, " + std::to_string(kMaxIdentityFileBytes) +
                 " bytes); remove the lines of components gone (probectl --remove-component) or "
                 "trust their authority with an @cert-authority line");
    }
    // O_APPEND: the line goes after whatever is there, even a line written by hand meanwhile.
    std::size_t done = 0;
    // write may take only part of the line or be interrupted by a signal, so the loop goes on from
    // the first byte not yet written.
    while (done < line.size()) {
        const ssize_t wrote = ::write(fd.get(), line.data() + done, line.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, std::strerror(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd.get()) != 0) fail("cannot write", path, std::strerror(errno));
    if (created && ::fsync(folder.get()) != 0) fail("cannot write", path, std::strerror(errno));
    // For "a\nb" there is one LF and one is added, so the new line is 1 + 2 = 3; for "a\nb\n" it
    // is 2 + 1 = 3, and for an empty file 1.
    return RecordedComponent{lineCount(text) + (needsEnd ? 2u : 1u), true};
}

RemovedComponents removeKnownComponent(const std::string& path, const std::string& host,
                                       uint16_t port) {
    RemovedComponents result;
    const zl::Descriptor folder = folder_file::openFolder(path);
    const zl::Descriptor fd =
        folder_file::openLocked(folder.get(), path, false, kKnownComponentsLockWaitMs);
    if (!fd.valid()) return result;
    result.fileExists = true;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("cannot read", path, std::strerror(errno));
    bool whole = true;
    const std::string text = folder_file::readSome(fd.get(), path, kMaxRewrittenBytes, &whole);
    // The copy replaces the whole file, so working from a partial read would lose everything past
    // the limit.
    if (!whole) {
        fail("cannot remove lines from", path,
             "larger than " + std::to_string(kMaxRewrittenBytes) + " bytes; edit it by hand");
    }
    const std::string address = componentAddress(host, port);
    std::string kept;
    kept.reserve(text.size());
    std::size_t at = 0;
    uint32_t number = 0;
    while (at < text.size()) {
        ++number;
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        // Matched without its line end, so that CRLF files work, while `kept` receives the
        // original bytes. An overlong line stays, as the reader skips it anyway.
        if (bare.size() <= kMaxIdentityLineBytes && recordsAddress(bare, address)) {
            result.lines.push_back(number);
        } else {
            kept += line;
        }
        at = end;
    }
    if (result.lines.empty()) return result;
    // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
    folder_file::replaceFile(folder.get(), path, kept, st.st_mode & 07777);
    return result;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
