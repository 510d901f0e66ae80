/*
 * Checks the identity file functions against real files in a temporary folder per test: modes,
 * refusal to overwrite, links, size limits and replacement. Most checks compare the whole error
 * text, since the messages name the file and are what an operator sees; a change of wording in the
 * code has to be made here too. The umask is changed for the whole process in two tests and put
 * back right after the write.
 */
#include "zlidentity/identity_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "identity_test_util.h"
#include "process.h"

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;

// Uses lstat, so for a link it gives the mode of the link and not of its target. The mask drops
// the file type and keeps the permission bits.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A umask of 0 takes nothing away, so 0600 for the private key must come from the code itself.
// Reading the pair back also passes the owner-only check and the comparison of the two keys.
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

// Covers both halves of the pair: first the private name is taken, then only the public one. In
// both cases the old content must survive and the other name must not appear.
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
    // The private name is free here, so the error has to name the .pub file.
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
        // The text is read as octal, and the same four digits are expected in the message, which
        // prints the mode with leading zeros.
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))), 0);
        EXPECT_EQ(failure([&] { readPrivateKeyFile(path); }),
                  "key file " + path + ": permissions " + mode +
                      " are too open: group or others have access to the key (chmod 600 it)")
            << mode;
    }
    // Back to a permitted mode, so that the link is the only thing left to object to.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(failure([&] { readPrivateKeyFile(link); }),
              "key file " + link + ": is a symbolic link");
    EXPECT_EQ(failure([&] { readPrivateKeyFile(dir.file("none")); }),
              "key file " + dir.file("none") + ": No such file or directory");
    // A public key file given where the private one belongs.
    const std::string pub = path + ".pub";
    // The public file was created with 0644. Without this the permission check would fail first
    // and the parser's message would not be reached.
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

TEST(AuthorityFiles, AuthorityKeyIsRefusedLikeAPrivateKey) {
    zltest::TempDir dir;
    const std::string path = dir.file("ca");
    const AuthorityKeyPair pair = AuthorityKeyPair::generate();
    // Written through writeNewFile without `replace`, which makes the last check of this test
    // possible: a second write to the same path must fail.
    writeNewFile(path, formatAuthorityPrivateKey(pair), 0600, false);
    EXPECT_EQ(readAuthorityKeyFile(path).publicKey, pair.publicKey);
    // 0604 gives access to others but not to the group, so a check of the group bits alone would
    // miss it.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    EXPECT_EQ(failure([&] { readAuthorityKeyFile(path); }),
              "authority key file " + path +
                  ": permissions 0604 are too open: group or others have access to the key "
                  "(chmod 600 it)");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(failure([&] { readAuthorityKeyFile(link); }),
              "authority key file " + link + ": is a symbolic link");
    EXPECT_EQ(failure([&] { writeNewFile(path, "x", 0600, false); }),
              "cannot create " + path + ": it exists already (nothing was replaced)");
}

TEST(AuthorityFiles, CertificateFileErrorsNameTheFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("id-cert.pub");
    // Four base64 characters make three bytes. The text decodes, so the error has to come from the
    // content of the certificate, and the file name is added to it.
    zltest::writeFile(path, "zelto-x25519-cert AAAA\n");
    EXPECT_EQ(failure([&] { readCertificateFile(path); }),
              "certificate file " + path + ": the certificate ends inside its magic");
}

// A revocation file of two authorities' lists, as the component reads it.
std::string twoLists() {
    // One list revokes by serial, the other by key, and each is signed by an authority made on the
    // spot. The bytes differ from call to call, so a test has to keep the result it wants to
    // compare.
    RevocationList a;
    a.number = 2;
    a.serials = {1, 2, 3};
    RevocationList b;
    b.number = 1;
    b.issuedAt = 1801440000;
    b.keys.push_back(IdentityKeyPair::generate().publicKey);
    return signRevocationList(a, AuthorityKeyPair::generate()) +
           signRevocationList(b, AuthorityKeyPair::generate());
}

TEST(RevocationFiles, ReadAndReplacedAtomicallyWithTheModeAsked) {
    zltest::TempDir dir;
    const std::string path = dir.file("revocations");
    // The same missing path is read both ways: as an empty result when asked for, as an error
    // otherwise.
    EXPECT_TRUE(readRevocationFile(path, true).lists.empty());
    EXPECT_EQ(failure([&] { readRevocationFile(path); }),
              "revocation file " + path + ": No such file or directory");
    const std::string bytes = twoLists();
    // The opposite of the pair test: this umask would cut 0644 down to 0600, so the mode must be
    // set after creation.
    const mode_t oldMask = ::umask(077);
    writeRevocationFile(path, bytes);
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(zltest::readFile(path), bytes);
    const RevocationFile file = readRevocationFile(path);
    ASSERT_EQ(file.lists.size(), 2u);
    // The first list sets no time of its own, so the expected value is the one given to the
    // second.
    EXPECT_EQ(file.latestIssuedAt(), 1801440000u);

    // Nothing unreadable is put in place, and the old file stays whole.
    std::string damaged = bytes;
    // A single flipped bit is enough. The same damage is expected to stop the writer before it
    // replaces anything and the reader when it loads the file.
    damaged[70] = static_cast<char>(damaged[70] ^ 0x40);
    EXPECT_NE(failure([&] { writeRevocationFile(path, damaged); }).find("not written: list 1"),
              std::string::npos);
    EXPECT_EQ(zltest::readFile(path), bytes);
    // writeRevocationFile refuses these bytes, so the test helper has to put them on disk for the
    // reader to find.
    zltest::writeFile(dir.file("damaged"), damaged);
    EXPECT_NE(failure([&] {
                  readRevocationFile(dir.file("damaged"));
              }).find("revocation file " + dir.file("damaged") + ": list 1: "),
              std::string::npos);

    // A link in the file's place is replaced, not followed.
    const std::string target = dir.file("target");
    zltest::writeFile(target, "keep");
    const std::string linked = dir.file("linked");
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    replaceFileAtomically(linked, bytes, 0600);
    EXPECT_EQ(zltest::readFile(target), "keep");
    // The mode asked for appears under the link's own name, which shows that a regular file took
    // its place; the target keeping its text shows that nothing was written through it.
    EXPECT_EQ(modeOf(linked), 0600u);
    // No temporary file is left behind.
    DIR* folder = ::opendir(dir.path().c_str());
    ASSERT_NE(folder, nullptr);
    std::string names;
    // A fixed bound instead of an endless loop; the folder holds far fewer entries, so the null at
    // the end is met first.
    for (int i = 0; i < 100; ++i) {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) break;
        names += std::string(entry->d_name) + " ";
    }
    ::closedir(folder);
    // The temporary name is taken to contain the file's name between dots, so this search depends
    // on how folder_file names it.
    EXPECT_EQ(names.find(".linked."), std::string::npos) << names;

    // The folder is what is missing, so the error names it and not the file inside it.
    EXPECT_EQ(failure([&] { replaceFileAtomically(dir.file("none/x"), bytes, 0644); }),
              "cannot open folder " + dir.file("none") + ": No such file or directory");
    const std::string tooLarge = dir.file("large");
    // One byte over the limit of 8 * 1024 * 1024 = 8388608. The content is no valid list either,
    // so the message shows that the size is judged before parsing.
    zltest::writeFile(tooLarge, std::string(kMaxRevocationFileBytes + 1, 'z'));
    EXPECT_EQ(failure([&] { readRevocationFile(tooLarge); }),
              "revocation file " + tooLarge + ": larger than 8388608 bytes");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
