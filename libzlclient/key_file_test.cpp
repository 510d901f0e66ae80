/*
 * Checks what readKeyFile() returns and the exact text of each refusal, using real files in a
 * temporary folder.
 */
#include "key_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "process.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// Each call for the same folder rewrites the one file "key". The chmod() sets the exact mode,
// whatever the umask left.
std::string keyFile(const zltest::TempDir& dir, const std::string& content, mode_t mode) {
    std::string path = dir.file("key");
    zltest::writeFile(path, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

// A call that does not throw gives a text no refusal has, so the comparison fails and shows it.
std::string failure(const std::string& path) {
    try {
        readKeyFile(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(KeyFile, ReadsTheKeyWithoutTrailingLineEnd) {
    zltest::TempDir dir;
    EXPECT_EQ(readKeyFile(keyFile(dir, "s3cret key\r\n \t\n", 0600)), "s3cret key");
    EXPECT_EQ(readKeyFile(keyFile(dir, "\n  leading kept", 0400)), "\n  leading kept");
}

TEST(KeyFile, RefusesFilesOthersCanReachLikeSsh) {
    zltest::TempDir dir;
    // 0620 and 0601 give no one else read access, yet are refused: any access counts.
    for (mode_t mode : {0644, 0640, 0604, 0620, 0601}) {
        const std::string path = keyFile(dir, "key", mode);
        char text[5];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(failure(path),
                  "key file " + path + ": permissions " + text +
                      " are too open: group or others have access to the key (chmod 600 it)");
    }
}

TEST(KeyFile, RefusesMissingEmptyHugeAndNonRegularFiles) {
    zltest::TempDir dir;
    EXPECT_EQ(failure(dir.file("absent")),
              "key file " + dir.file("absent") + ": No such file or directory");
    const std::string empty = keyFile(dir, " \n", 0600);
    EXPECT_EQ(failure(empty), "key file " + empty + ": holds no key");
    // One byte over the limit, 4097.
    const std::string huge = keyFile(dir, std::string(kMaxKeyFileBytes + 1, 'k'), 0600);
    EXPECT_EQ(failure(huge), "key file " + huge + ": larger than 4096 bytes");
    // With no access for group or others, only the folder's type is left to refuse, whichever of
    // the two checks runs first.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(failure(dir.path()), "key file " + dir.path() + ": not a regular file");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
