// probectl --generate-key as a whole process: the files it makes and what it prints.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "closed_port.h"
#include "e2e_component.h"
#include "process.h"
#include "zlidentity/identity_file.h"

namespace {

namespace management = com::zelto::management;
using probectl_test::probectl;

// Uses lstat, so a symbolic link would show its own mode and not that of its target. The mask
// 07777 drops the file type but keeps setuid, setgid and sticky, so a comparison with 0600 also
// fails if one of those is set. When lstat fails the test is marked failed and the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(GenerateKey, MakesBothFilesAndPrintsTheFingerprintOfThePublicKey) {
    zltest::TempDir dir;
    const std::string path = dir.file("monitor-1");
    // The port has no listener: making a key contacts nothing.
    const zltest::ClosedPort closed;
    const zltest::Result r =
        probectl({"-p", closed.text(), "--generate-key", path, "--comment", "mon 1"});
    // ASSERT and not EXPECT: the reads further down make sense only when both files were made.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + ".pub"), 0644u);

    const std::string publicLine = zltest::readFile(path + ".pub");
    const management::PublicKeyText pub = management::parsePublicKey(publicLine);
    EXPECT_EQ(pub.comment, "mon 1");
    // Reading the private file back and comparing its public half shows that the two files belong
    // to one pair.
    EXPECT_EQ(management::readPrivateKeyFile(path).publicKey, pub.key);
    EXPECT_EQ(r.out, "Private key saved in " + path + "\nPublic key saved in " + path +
                         ".pub\nKey fingerprint: " + management::fingerprint(pub.key) + "\n" +
                         publicLine);
}

TEST(GenerateKey, RefusesToReplaceAnExistingKeyAndDefaultsTheComment) {
    zltest::TempDir dir;
    const std::string path = dir.file("id");
    ASSERT_EQ(probectl({"--generate-key", path}).exitCode, 0);
    const std::string privateBefore = zltest::readFile(path);
    const std::string publicBefore = zltest::readFile(path + ".pub");
    // Only the '@' is checked, as the text around it is not fixed by the command line here.
    EXPECT_NE(management::parsePublicKey(publicBefore).comment.find('@'), std::string::npos);

    const zltest::Result again = probectl({"--generate-key", path});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err,
              "probectl: cannot create " + path + ": it exists already (nothing was replaced)\n");
    // Both halves are compared, because a refusal that had already rewritten one of them would
    // leave a pair that no longer matches.
    EXPECT_EQ(zltest::readFile(path), privateBefore);
    EXPECT_EQ(zltest::readFile(path + ".pub"), publicBefore);

    // Two levels are missing here, none and none/more. Only the last could be made, so the message
    // has to name none as the folder to make first.
    const zltest::Result noDir = probectl({"--generate-key", dir.file("none/more/id")});
    EXPECT_EQ(noDir.exitCode, 2);
    EXPECT_EQ(noDir.err, "probectl: cannot create " + dir.file("none/more/id") + ": the folder " +
                             dir.file("none") + " does not exist (only a missing last folder, " +
                             dir.file("none/more") + ", is made; make " + dir.file("none") +
                             " first, or name a file in a folder that exists)\n");
}

}  // namespace
