/*
 * Reads and writes the files that hold keys, certificates, accepted clients and revocations. A
 * read opens the name once, checks the opened descriptor, takes a bounded amount of bytes and
 * hands them to a parser, whose IdentityError is thrown again as a std::runtime_error with the
 * kind of file and its path. Private keys take a stricter way in, which refuses links and files
 * that group or others can reach. Writes either create a name that must not exist yet or replace a
 * file as a whole through its folder.
 */
#include "zlidentity/identity_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "folder_file.h"
#include "revocation_buffer.h"
#include "zlcommon/descriptor.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// Being noreturn, it lets functions that return a value end in a catch block with a call to it.
[[noreturn]] void fail(const char* what, const std::string& path, const std::string& why) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + why);
}

// Appends the whole of the opened file `st` describes, at most `maxBytes`, to `text`.
void appendOpened(const zl::Descriptor& fd, const char* what, const std::string& path,
                  long maxBytes, const struct stat& st, std::string& text) {
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    // Refuses an oversized file before memory is set aside for it. The size may still change while
    // the file is read, so the bytes really read are counted again below.
    if (st.st_size > maxBytes) fail(what, path, tooLarge);
    const std::size_t start = text.size();
    // Read straight into the string: a revocation file of several MiB is held once.
    text.resize(start + static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = start;
    for (;;) {
        // One byte more than st_size was set aside, so a file that has not grown reaches its end
        // without another resize: 10 bytes go into 11 places and the next read gives 0. A full
        // buffer means the file grew.
        if (have == text.size()) {
            if (have - start > static_cast<std::size_t>(maxBytes)) fail(what, path, tooLarge);
            text.resize(have + 4096);
        }
        const ssize_t got = ::read(fd.get(), &text[have], text.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(what, path, std::strerror(errno));
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Cuts the spare space, and the places left unfilled if the file shrank after fstat.
    text.resize(have);
    // Catches growth that ends inside the last enlarged piece. With a limit of 10 and a size of 5,
    // six bytes fill the buffer, it grows by 4096, and a file that is now 20 bytes long ends there
    // without meeting the check in the loop.
    if (have - start > static_cast<std::size_t>(maxBytes)) fail(what, path, tooLarge);
}

// The whole of an opened regular file, at most `maxBytes`.
std::string readOpened(const zl::Descriptor& fd, const char* what, const std::string& path,
                       long maxBytes, bool ownerOnly) {
    // The checks look at the file really opened, so it cannot be swapped between them.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail(what, path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(what, path, "not a regular file");
    // 077 covers the bits of group and others: 0604 leaves 04 and is refused. The owner's own bits
    // are not judged.
    if (ownerOnly && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fail(what, path,
             std::string("permissions ") + mode +
                 " are too open: group or others have access to the key (chmod 600 it)");
    }
    std::string text;
    appendOpened(fd, what, path, maxBytes, st, text);
    return text;
}

// With `missingIsEmpty`, a file that does not exist reads as empty: one open tells, rather
// than a look at the name before it.
std::string readTextFile(const char* what, const std::string& path, bool missingIsEmpty) {
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // Only ENOENT counts as missing. A file that exists but cannot be opened is an error even with
    // `missingIsEmpty`.
    if (!fd.valid() && errno == ENOENT && missingIsEmpty) return std::string();
    if (!fd.valid()) fail(what, path, std::strerror(errno));
    return readOpened(fd, what, path, kMaxIdentityFileBytes, false);
}

template <typename Parse>
auto parseFile(const char* what, const std::string& path, Parse parse,
               bool missingIsEmpty = false) {
    // Outside the try block because its errors name the file already; only what `parse` refuses
    // still needs the path.
    const std::string text = readTextFile(what, path, missingIsEmpty);
    try {
        return parse(text);
    } catch (const IdentityError& e) {
        fail(what, path, e.what());
    }
}

// Creates `path` with exactly `mode` (whatever the umask), writes `text` and syncs it.
void createFile(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL makes the existence test and the creation one step, and a link in that place, even a
    // dangling one, counts as existing.
    zl::Descriptor fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd.valid()) {
        fail("cannot create", path,
             errno == EEXIST ? "it exists already (nothing was replaced)" : std::strerror(errno));
    }
    // Takes the error as a value because unlink may change errno. The file was created by this
    // call, so removing it cannot destroy an older one.
    const auto failWrite = [&path](int error) {
        ::unlink(path.c_str());
        fail("cannot write", path, std::strerror(error));
    };
    // The umask cuts the mode given to open: 0644 under 077 becomes 0600. This sets the exact mode
    // before any text is written.
    if (::fchmod(fd.get(), mode) != 0) failWrite(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            failWrite(errno);
        }
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd.get()) != 0) failWrite(errno);
    // Closed by hand because some file systems report a failed write only here, and a destructor
    // could not pass that on.
    if (fd.close() != 0) failWrite(errno);
}

}  // namespace

namespace {

// A private file's text: a link is refused rather than followed (the key is what the named file
// holds, not wherever a link someone else could change points), and so is a file others reach.
template <typename Parse>
auto readSecretFile(const char* what, const std::string& path, Parse parse) {
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd.valid()) {
        // With O_NOFOLLOW a link as the last part of the path fails with ELOOP. Links among the
        // folders before it are still followed.
        fail(what, path, errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
    }
    // A key file is one line, so the limit is the longest line plus two bytes for the CR LF that
    // singleLine drops.
    std::string text =
        readOpened(fd, what, path, static_cast<long>(kMaxIdentityLineBytes) + 2, true);
    try {
        auto pair = parse(text);
        std::fill(text.begin(), text.end(), '\0');
        return pair;
    } catch (const IdentityError& e) {
        std::fill(text.begin(), text.end(), '\0');
        fail(what, path, e.what());
    }
}

}  // namespace

IdentityKeyPair readPrivateKeyFile(const std::string& path) {
    return readSecretFile("key file", path, parsePrivateKey);
}

AuthorityKeyPair readAuthorityKeyFile(const std::string& path) {
    return readSecretFile("authority key file", path, parseAuthorityPrivateKey);
}

AuthorityPublicKeyText readAuthorityPublicKeyFile(const std::string& path) {
    return parseFile("authority public key file", path, parseAuthorityPublicKey);
}

CertificateText readCertificateFile(const std::string& path) {
    return parseFile("certificate file", path, parseCertificateLine);
}

// Opens the file itself instead of using parseFile, since the parser wants free space ahead of the
// text in the same buffer. Links are followed, and a missing file gives an empty result only when
// `missingIsEmpty` asks for it.
RevocationFile readRevocationFile(const std::string& path, bool missingIsEmpty) {
    const char* what = "revocation file";
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT && missingIsEmpty) return RevocationFile();
    if (!fd.valid()) fail(what, path, std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail(what, path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(what, path, "not a regular file");
    // appendOpened adds behind these bytes and counts from there, so the headroom does not use up
    // any of the size limit.
    std::string buffer(kRevocationHeadroom, '\0');
    appendOpened(fd, what, path, static_cast<long>(kMaxRevocationFileBytes), st, buffer);
    try {
        return parseRevocationBuffer(buffer, kRevocationHeadroom);
    } catch (const IdentityError& e) {
        fail(what, path, e.what());
    }
}

void replaceFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string name = folder_file::nameOf(path);
    // Such a path names a folder or nothing at all, and no file could be renamed over it.
    if (name.empty() || name == "." || name == "..") fail("cannot write", path, "not a file name");
    const std::string folder = folder_file::folderOf(path);
    // The folder has to exist already; it is not created here. Its descriptor, not its name, is
    // what the replacement works through.
    zl::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) fail("cannot open folder", folder, std::strerror(errno));
    folder_file::replaceFile(dir.get(), path, bytes, mode);
}

void writeRevocationFile(const std::string& path, const std::string& bytes) {
    try {
        // Parsed just to see whether it throws; the result is dropped. This comes before the
        // folder is touched, so bytes that cannot be read back leave the old file in place.
        parseRevocationFile(bytes);
    } catch (const IdentityError& e) {
        fail("revocation file", path, std::string("not written: ") + e.what());
    }
    replaceFileAtomically(path, bytes, 0644);
}

// Without `replace` an existing file is an error and stays untouched; with it, the old content is
// swapped for the new as a whole.
void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode, bool replace) {
    if (replace) {
        replaceFileAtomically(path, bytes, mode);
    } else {
        createFile(path, bytes, mode);
    }
}

PublicKeyText readPublicKeyFile(const std::string& path) {
    return parseFile("public key file", path, parsePublicKey);
}

AcceptedClients readAcceptedClientsFile(const std::string& path) {
    return parseFile("clients file", path, parseAcceptedClients);
}

// Gives user@host for the effective user, with USER from the environment as the second choice. If
// nothing is found the result is "user@localhost", so neither side is empty.
std::string defaultKeyComment() {
    std::string user;
    if (const passwd* entry = ::getpwuid(::geteuid())) user = entry->pw_name;
    if (user.empty()) {
        const char* name = std::getenv("USER");
        user = name != nullptr ? name : "";
    }
    char host[256] = {};
    // One byte is held back because a name that is cut short may come without a final zero; the
    // last byte of the zeroed array then ends it.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return (user.empty() ? "user" : user) + "@" + (host[0] != '\0' ? host : "localhost");
}

// The suffix is added to the whole name: "id.key" gives "id.key.pub".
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
        // lstat also sees a dangling link as existing. If it fails for some other reason than a
        // missing name, createFile meets the problem and reports it.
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
    // The private key is in place by now. If its public file cannot be created, it is removed
    // again, so a failed call does not leave half a pair.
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
