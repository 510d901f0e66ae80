/*
 * Checks the path from a string buffer through output() to a standard stream, and the redirection
 * of standard output to a file by openOutputFile(). Options are one shared global, so each test
 * resets it before setting the switches it needs. The plain tests watch both streams through a
 * StreamCapture. The file tests open the file first, then write through std::cout and flush before
 * reading the file back.
 */
#include "output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "capture.h"
#include "probectl/options.h"
#include "process.h"

namespace {

using probectl_test::StreamCapture;

// Text the conversion leaves alone in any locale, and UTF-8 that an 8-bit locale could not
// show unchanged.
const char kAscii[] = "Component name:    alpha\n";
const char kUtf8[] = "Component name:    Z\xC3\xBCrich \xE2\x82\xAC\n";

TEST(Output, SendsTheWholeBufferToTheGivenStreamAndEmptiesIt) {
    resetOptions();
    StreamCapture capture;
    std::ostringstream buffer;
    buffer << "one" << std::endl << "two" << std::endl;
    output(std::cerr, buffer);
    EXPECT_EQ(capture.err(), "one\ntwo\n");
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(buffer.str(), "");

    buffer << kAscii;
    output(std::cout, buffer);
    EXPECT_EQ(capture.out(), kAscii);
    EXPECT_EQ(capture.err(), "one\ntwo\n");
    EXPECT_EQ(buffer.str(), "");
    // Appending after output() starts from an empty buffer, not from where the text ended.
    buffer << "x";
    EXPECT_EQ(buffer.str(), "x");
}

TEST(Output, EmptyBufferWritesNothing) {
    resetOptions();
    StreamCapture capture;
    std::ostringstream buffer;
    output(std::cout, buffer);
    EXPECT_EQ(capture.out(), "");
    // Inserting a stream buffer that yields no characters with operator<< would set failbit on
    // std::cout, so an empty buffer needs care.
    EXPECT_TRUE(std::cout.good());
    EXPECT_EQ(buffer.str(), "");
}

TEST(Output, Utf8SwitchWritesTheBytesUnchanged) {
    resetOptions();
    options.convert = true;
    StreamCapture capture;
    std::ostringstream buffer;
    buffer << kUtf8;
    output(std::cout, buffer);
    EXPECT_EQ(capture.out(), kUtf8);
}

class OutputFile : public testing::Test {
  protected:
    // The buffer is saved before the test body runs, because a successful openOutputFile() leaves
    // std::cout writing to the file.
    void SetUp() override {
        resetOptions();
        savedOut_ = std::cout.rdbuf();
    }
    void TearDown() override {
        // Flushing comes before the swap so that pending text goes to the buffer it was written
        // to.
        std::cout.flush();
        std::cout.rdbuf(savedOut_);
        std::cout.clear();
    }
    zltest::TempDir dir;
    // Declared after dir, because its initializer calls dir.file().
    std::string path = dir.file("out.txt");

  private:
    std::streambuf* savedOut_ = nullptr;
};

TEST_F(OutputFile, EmptiesTheFileAndTakesStandardOutput) {
    // The old content is longer than the new, so a file that was not emptied would show a leftover
    // tail.
    zltest::writeFile(path, "a much longer earlier content\nwith two lines\n");
    options.tofile = true;
    options.fileoutName = path.c_str();
    ASSERT_TRUE(openOutputFile());
    std::ostringstream buffer;
    buffer << kAscii;
    output(std::cout, buffer);
    std::cout.flush();
    EXPECT_EQ(zltest::readFile(path), kAscii);
}

TEST_F(OutputFile, Utf8SwitchStartsTheFileWithTheByteOrderMark) {
    options.tofile = true;
    options.convert = true;
    options.fileoutName = path.c_str();
    ASSERT_TRUE(openOutputFile());
    std::ostringstream buffer;
    buffer << kUtf8;
    output(std::cout, buffer);
    std::cout.flush();
    EXPECT_EQ(zltest::readFile(path), std::string("\xEF\xBB\xBF") + kUtf8);
}

TEST_F(OutputFile, UnopenableFileIsReportedWithItsNameAndReason) {
    std::string missing = dir.file("no/such/dir/out.txt");
    options.tofile = true;
    options.fileoutName = missing.c_str();
    std::streambuf* before = std::cout.rdbuf();
    {
        // The capture ends with the inner block, so both buffer pointers are read without it in
        // place.
        StreamCapture capture;
        EXPECT_FALSE(openOutputFile());
        EXPECT_EQ(capture.err(),
                  "Failed to open output file " + missing + ": No such file or directory\n");
        EXPECT_EQ(capture.out(), "");
    }
    EXPECT_EQ(std::cout.rdbuf(), before);
}

}  // namespace
