#include "temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "file_location.h"

namespace realmkeep {
namespace {

// Room left for the temporary file's name within NAME_MAX.
constexpr size_t kMaxTempBaseName = 200;
// The random part of a temporary file's name: ".NAME.XXXXXX".
constexpr size_t kTempSuffixLength = 6;
// Names tried for a temporary file before giving up; each taken one means another file of
// that very name is there, which only happens on purpose.
constexpr int kMaxNameAttempts = 100;

// Whether the random part of a temporary file's name has a digit, an upper-case and a
// lower-case letter, as every name this tool makes does: a file an administrator named
// ".users.backup" or ".users.OLD123" is then never taken for one.
bool mixedCharacters(const char* begin, const char* end) {
    bool digit = false, upper = false, lower = false;
    for (const char* p = begin; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c)) return false;
        digit |= std::isdigit(c) != 0;
        upper |= std::isupper(c) != 0;
        lower |= std::islower(c) != 0;
    }
    return digit && upper && lower;
}

void fillRandom(unsigned char* bytes, size_t size) {
    if (getrandom(bytes, size, GRND_NONBLOCK) == static_cast<ssize_t>(size)) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    static unsigned long long mix = 0;
    mix ^= static_cast<unsigned long long>(now.tv_nsec) ^
           static_cast<unsigned long long>(getpid()) * 2654435761u;
    for (size_t i = 0; i < size; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = static_cast<unsigned char>(mix >> 33);
    }
}

// The start of every temporary file name of `base`: ".base.".
std::string temporaryPrefix(const std::string& base) {
    return "." + base.substr(0, kMaxTempBaseName) + ".";
}

// A random name for a temporary file of `base`: ".base.XXXXXX".
std::string temporaryName(const std::string& base) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char suffix[kTempSuffixLength];
    do {
        unsigned char random[kTempSuffixLength];
        fillRandom(random, sizeof random);
        for (size_t i = 0; i < kTempSuffixLength; ++i) {
            suffix[i] = kLetters[random[i] % (sizeof kLetters - 1)];
        }
    } while (!mixedCharacters(suffix, suffix + kTempSuffixLength));
    return temporaryPrefix(base) + std::string(suffix, kTempSuffixLength);
}

bool isTemporaryName(const char* name, const std::string& prefix) {
    const size_t length = std::strlen(name);
    if (length != prefix.size() + kTempSuffixLength) return false;
    if (std::strncmp(name, prefix.data(), prefix.size()) != 0) return false;
    return mixedCharacters(name + prefix.size(), name + length);
}

// The temporary file to remove should the process be ended by a signal while it has a name.
// Written with the signals blocked, read in signal context.
struct NamedTemporary {
    volatile sig_atomic_t armed = 0;
    int dirFd = -1;
    char name[NAME_MAX + 1] = {};
};
NamedTemporary namedTemporary;

// Signal context: only async-signal-safe calls.
void removeNamedTemporary() noexcept {
    if (namedTemporary.armed) unlinkat(namedTemporary.dirFd, namedTemporary.name, 0);
}

}  // namespace

TemporaryFile::TemporaryFile(FileSystem& fs, int dirFd, std::string base)
    : removedOnSignal_(removeNamedTemporary), fs_(fs), dirFd_(dirFd), base_(std::move(base)) {
    fd_.reset(fs_.openAt(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd_.valid() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return;
    // No unnamed files here: a named one from the start.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        EndingSignalsBlocked blocked;
        std::string name = temporaryName(base_);
        fd_.reset(fs_.openAt(dirFd_, name.c_str(),
                             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            named(name);
            return;
        }
        if (errno != EEXIST) return;
    }
}

TemporaryFile::~TemporaryFile() {
    if (!name_.empty()) remove();
}

int TemporaryFile::giveName() {
    if (!name_.empty()) return 0;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = temporaryName(base_);
        if (fs_.link(fd_.get(), dirFd_, name.c_str()) == 0) {
            named(name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

void TemporaryFile::remove() {
    EndingSignalsBlocked blocked;
    fs_.unlink(dirFd_, name_.c_str());
    renamed();
}

void TemporaryFile::renamed() {
    namedTemporary.armed = 0;
    name_.clear();
}

void TemporaryFile::named(const std::string& name) {
    name_ = name;
    namedTemporary.dirFd = dirFd_;
    std::memcpy(namedTemporary.name, name.c_str(), name.size() + 1);
    namedTemporary.armed = 1;
}

void removeStaleTemporaries(FileSystem& fs, int dirFd, const std::string& base, uid_t fileOwner) {
    zl::Descriptor listing(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return;
    DIR* folder = fdopendir(listing.get());
    if (!folder) return;
    listing.release();
    const std::string prefix = temporaryPrefix(base);
    while (const dirent* entry = readdir(folder)) {
        if (!isTemporaryName(entry->d_name, prefix)) continue;
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only what a run of this tool could have left: one name, an owner it gives.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
        if (!trustedOwner(st.st_uid) && st.st_uid != fileOwner) continue;
        fs.unlink(dirFd, entry->d_name);
    }
    closedir(folder);
}

}  // namespace realmkeep
