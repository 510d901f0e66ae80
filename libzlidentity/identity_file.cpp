#include "zlidentity/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zlcommon/descriptor.h"

namespace com {
namespace zelto {
namespace management {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, const std::string& why) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + why);
}

// The whole of an opened regular file, at most `maxBytes`.
std::string readOpened(const zl::Descriptor& fd, const char* what, const std::string& path,
                       long maxBytes, bool ownerOnly) {
    // The checks look at the file really opened, so it cannot be swapped between them.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail(what, path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(what, path, "not a regular file");
    if (ownerOnly && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fail(what, path,
             std::string("permissions ") + mode +
                 " are too open: group or others have access to the key (chmod 600 it)");
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (st.st_size > maxBytes) fail(what, path, tooLarge);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(what, path, std::strerror(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > static_cast<std::size_t>(maxBytes)) fail(what, path, tooLarge);
    }
    return text;
}

// With `missingIsEmpty`, a file that does not exist reads as empty: one open tells, rather
// than a look at the name before it.
std::string readTextFile(const char* what, const std::string& path, bool missingIsEmpty) {
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT && missingIsEmpty) return std::string();
    if (!fd.valid()) fail(what, path, std::strerror(errno));
    return readOpened(fd, what, path, kMaxIdentityFileBytes, false);
}

template <typename Parse>
auto parseFile(const char* what, const std::string& path, Parse parse,
               bool missingIsEmpty = false) {
    const std::string text = readTextFile(what, path, missingIsEmpty);
    try {
        return parse(text);
    } catch (const IdentityError& e) {
        fail(what, path, e.what());
    }
}

// Creates `path` with exactly `mode` (whatever the umask), writes `text` and syncs it.
void createFile(const std::string& path, const std::string& text, mode_t mode) {
    zl::Descriptor fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd.valid()) {
        fail("cannot create", path,
             errno == EEXIST ? "it exists already (nothing was replaced)" : std::strerror(errno));
    }
    const auto failWrite = [&path](int error) {
        ::unlink(path.c_str());
        fail("cannot write", path, std::strerror(error));
    };
    if (::fchmod(fd.get(), mode) != 0) failWrite(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            failWrite(errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd.get()) != 0) failWrite(errno);
    if (fd.close() != 0) failWrite(errno);
}

}  // namespace

IdentityKeyPair readPrivateKeyFile(const std::string& path) {
    // A link is refused rather than followed: the key is what the named file holds, not
    // wherever a link someone else could change points.
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd.valid()) {
        fail("key file", path, errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
    }
    std::string text =
        readOpened(fd, "key file", path, static_cast<long>(kMaxIdentityLineBytes) + 2, true);
    try {
        IdentityKeyPair pair = parsePrivateKey(text);
        std::fill(text.begin(), text.end(), '\0');
        return pair;
    } catch (const IdentityError& e) {
        std::fill(text.begin(), text.end(), '\0');
        fail("key file", path, e.what());
    }
}

PublicKeyText readPublicKeyFile(const std::string& path) {
    return parseFile("public key file", path, parsePublicKey);
}

AcceptedClients readAcceptedClientsFile(const std::string& path) {
    return parseFile("clients file", path, parseAcceptedClients);
}

std::string publicKeyPath(const std::string& privateKeyPath) {
    return privateKeyPath + ".pub";
}

void writeKeyPairFiles(const std::string& path, const IdentityKeyPair& pair,
                       const std::string& comment) {
    // Formatted before anything is created, so that a bad comment leaves no file behind.
    const std::string publicText = formatPublicKey(pair.publicKey, comment);
    std::string privateText = formatPrivateKey(pair);
    const std::string pubPath = publicKeyPath(path);
    // Looked at first so that the message names the file the operator gave; O_EXCL below is
    // what guarantees that nothing is replaced.
    for (const std::string* name : {&path, &pubPath}) {
        struct stat st;
        if (::lstat(name->c_str(), &st) == 0) {
            fail("cannot create", *name, "it exists already (nothing was replaced)");
        }
    }
    try {
        createFile(path, privateText, 0600);
    } catch (...) {
        std::fill(privateText.begin(), privateText.end(), '\0');
        throw;
    }
    std::fill(privateText.begin(), privateText.end(), '\0');
    try {
        createFile(pubPath, publicText, 0644);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

}  // namespace management
}  // namespace zelto
}  // namespace com
