// The certified-components cache on disk (certified_components.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "folder_file.h"
#include "zlcommon/descriptor.h"
#include "zlidentity/certified_components.h"
#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why) {
    throw std::runtime_error(what + " " + path + ": " + why);
}

// The cache as found in the opened folder; a missing file holds nothing.
CertifiedComponents readIn(int folder, const std::string& path) {
    const std::string name = folder_file::nameOf(path);
    // Opened by name inside the folder's descriptor, so a read and the replacement after it meet
    // the same folder even if the path is renamed meanwhile. A symbolic link is followed here,
    // unlike in the replacement.
    zl::Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT) return CertifiedComponents{};
    if (!fd.valid()) fail("certified-components file", path, std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail("certified-components file", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("certified-components file", path, "not a regular file");
    bool whole = true;
    std::string text = folder_file::readSome(fd.get(), path, kMaxCertifiedFileBytes, &whole);
    // The byte limit may cut through a line, so the text is shortened to its last line end.
    // "a\nb\ncc" keeps its first 4 bytes; a text without a line end keeps nothing.
    if (!whole) {
        const std::size_t lastEnd = text.rfind('\n');
        text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    }
    CertifiedComponents cache = parseCertifiedComponents(text, path);
    // Added after parsing because the parser returns a new cache with its own warnings. The byte
    // named is the size after the shortening.
    if (!whole) {
        cache.warnings.push_back("certified-components file " + path + ": larger than " +
                                 std::to_string(kMaxCertifiedFileBytes) +
                                 " bytes; the lines past byte " + std::to_string(text.size()) +
                                 " are skipped");
    }
    return cache;
}

}  // namespace

// A missing folder counts as an empty cache, just like a missing file, and reading creates
// neither.
CertifiedComponents readCertifiedComponentsFile(const std::string& path) {
    const std::string folderPath = folder_file::folderOf(path);
    zl::Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() && errno == ENOENT) return CertifiedComponents{};
    if (!folder.valid()) fail("certified-components file", path, std::strerror(errno));
    return readIn(folder.get(), path);
}

// Reads, changes and replaces the cache without a lock. Two runs that read the same old text each
// write their own version, and the later rename wins, so one update can be lost but the file stays
// whole.
void recordCertifiedComponent(const std::string& path, const CertifiedComponent& entry) {
    bool created = false;
    // The value of created is not used; passing the pointer is what asks openFolder() to make a
    // missing folder.
    const zl::Descriptor folder = folder_file::openFolder(path, &created);
    std::string text;
    try {
        // Only parsed entries are written back, so lines skipped in reading disappear from the
        // file at the next record.
        text = formatCertifiedComponents(readIn(folder.get(), path), entry);
    } catch (const IdentityError& e) {
        fail("cannot record a component in", path, e.what());
    }
    // The cache is replaced, never written in place: a link at its name would be replaced too,
    // not followed.
    folder_file::replaceFile(folder.get(), path, text, 0644);
}

}  // namespace management
}  // namespace zelto
}  // namespace com
