/*
 * Checks Platform's stream openers against real files in a temporary directory, most of them with
 * a non-ASCII name. Each opener returns a new stream that the caller owns, held here in a
 * unique_ptr, and a failed open is read from the stream's state rather than from a null pointer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process.h"
#include "zlcommon.h"

namespace {

using com::zelto::Platform;

std::string readAll(std::ifstream& in) {
    // Stream buffer iterators skip no white space, so line ends and blanks arrive as stored.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OpenOFStreamUTF8, WritesAsTheFlagsSay) {
    struct Case {
        const char* what;
        bool exists;
        bool truncate;
        bool append;
        const char* expected;
    };
    // "new" is as long as "old", so writing from the start without truncating turns "old content"
    // into "new content".
    const Case cases[] = {
        {"truncate replaces", true, true, false, "new"},
        {"append adds", true, false, true, "old contentnew"},
        {"neither overwrites from the start", true, false, false, "new content"},
        {"missing file is created", false, true, false, "new"},
        {"missing file is created without flags", false, false, false, "new"},
    };
    for (const Case& c : cases) {
        zltest::TempDir dir;
        std::string path = dir.file("us\xc3\xa9rs");
        if (c.exists) zltest::writeFile(path, "old content");
        std::unique_ptr<std::ofstream> out(
            Platform::openOFStreamUTF8(path.c_str(), c.truncate, c.append));
        ASSERT_NE(out, nullptr) << c.what;
        ASSERT_TRUE(out->is_open()) << c.what;
        *out << "new";
        // Closing flushes the stream's buffer; without it the read below could miss the text.
        out->close();
        EXPECT_EQ(zltest::readFile(path), c.expected) << c.what;
    }
}

TEST(OpenStreamsUTF8, FailuresShowInTheStreamNeverAsNull) {
    zltest::TempDir dir;
    // The parent directories do not exist, so the open fails even in a mode that creates files.
    std::string missingDir = dir.file("no/such/file");
    std::unique_ptr<std::ofstream> out(Platform::openOFStreamUTF8(missingDir.c_str(), true, false));
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(out->is_open());
    std::unique_ptr<std::ifstream> in(Platform::openIFStreamUTF8(missingDir.c_str(), false));
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(in->is_open());
    EXPECT_TRUE(in->fail());
}

TEST(OpenIFStreamUTF8, ReadsTheFileAsStored) {
    zltest::TempDir dir;
    std::string path = dir.file("caf\xc3\xa9");
    zltest::writeFile(path, "alice:$2y$05$x\r\nbob:$2y$05$y\n");
    // The mixed CR LF and LF ends must come back unchanged in both modes.
    for (bool binary : {false, true}) {
        std::unique_ptr<std::ifstream> in(Platform::openIFStreamUTF8(path.c_str(), binary));
        ASSERT_NE(in, nullptr);
        ASSERT_TRUE(in->is_open());
        EXPECT_EQ(readAll(*in), "alice:$2y$05$x\r\nbob:$2y$05$y\n");
    }
}

}  // namespace
