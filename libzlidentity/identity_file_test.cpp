#include "zlidentity/identity_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "process.h"

namespace com {
namespace zelto {
namespace management {
namespace {

template <typename F>
std::string failure(F call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(IdentityFile, WritesAPairThatReadsBackWithOwnerOnlyPrivateKey) {
    zltest::TempDir dir;
    const std::string path = dir.file("id");
    const IdentityKeyPair pair = IdentityKeyPair::generate();
    const mode_t oldMask = ::umask(0);  // the modes must not depend on the caller's umask
    writeKeyPairFiles(path, pair, "op@host");
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + ".pub"), 0644u);
    const IdentityKeyPair read = readPrivateKeyFile(path);
    EXPECT_EQ(read.privateKey, pair.privateKey);
    EXPECT_EQ(read.publicKey, pair.publicKey);
    const PublicKeyText pub = readPublicKeyFile(path + ".pub");
    EXPECT_EQ(pub.key, pair.publicKey);
    EXPECT_EQ(pub.comment, "op@host");
}

TEST(IdentityFile, NeverReplacesEitherFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("id");
    zltest::writeFile(path, "old private");
    EXPECT_EQ(failure([&] { writeKeyPairFiles(path, IdentityKeyPair::generate(), "c"); }),
              "cannot create " + path + ": it exists already (nothing was replaced)");
    EXPECT_EQ(zltest::readFile(path), "old private");
    EXPECT_NE(::access((path + ".pub").c_str(), F_OK), 0);

    const std::string other = dir.file("other");
    zltest::writeFile(other + ".pub", "old public");
    EXPECT_EQ(failure([&] { writeKeyPairFiles(other, IdentityKeyPair::generate(), "c"); }),
              "cannot create " + other + ".pub: it exists already (nothing was replaced)");
    EXPECT_EQ(zltest::readFile(other + ".pub"), "old public");
    EXPECT_NE(::access(other.c_str(), F_OK), 0);  // no private key left without its public one
}

TEST(IdentityFile, RefusesPrivateKeysOthersCanReachOrThatAreLinks) {
    zltest::TempDir dir;
    const std::string path = dir.file("id");
    writeKeyPairFiles(path, IdentityKeyPair::generate(), "c");
    // Any bit of group or others, those of others alone included.
    for (const char* mode : {"0644", "0640", "0604", "0606", "0602", "0601", "0610"}) {
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))), 0);
        EXPECT_EQ(failure([&] { readPrivateKeyFile(path); }),
                  "key file " + path + ": permissions " + mode +
                      " are too open: group or others have access to the key (chmod 600 it)")
            << mode;
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(failure([&] { readPrivateKeyFile(link); }),
              "key file " + link + ": is a symbolic link");
    EXPECT_EQ(failure([&] { readPrivateKeyFile(dir.file("none")); }),
              "key file " + dir.file("none") + ": No such file or directory");
    // A public key file given where the private one belongs.
    const std::string pub = path + ".pub";
    ASSERT_EQ(::chmod(pub.c_str(), 0600), 0);
    EXPECT_EQ(failure([&] { readPrivateKeyFile(pub); }),
              "key file " + pub + ": holds a public key (zelto-x25519), not a private one");
}

TEST(IdentityFile, ClientsFileErrorsNameTheFileAndLine) {
    zltest::TempDir dir;
    const std::string clients = dir.file("clients");
    zltest::writeFile(clients, "# ok\nroot zelto-x25519 x y\n");
    EXPECT_EQ(failure([&] { readAcceptedClientsFile(clients); }),
              "clients file " + clients + ": line 2: unknown role 'root' (monitor or admin)");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
