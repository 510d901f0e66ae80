#include "zlcommon/control_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControls, ControlsBecomeVisibleEscapes) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text, tab\tand \\ stay", "plain text, tab\tand \\ stay"},
        {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
        {"line\r\nfeed\n", "line\\x0d\\x0afeed\\x0a"},
        {"cut\0short"s, "cut\\x00short"},
        {"del\x7f", "del\\x7f"},
        // C1 in UTF-8: U+0085 (next line), U+009B (CSI); U+00A0 and beyond are text.
        {"a\xc2\x85"
         "b\xc2\x9b"
         "31m",
         "a\\u0085b\\u009b31m"},
        // Both ends of C1, and the first character past it.
        {"\xc2\x80"
         "a\xc2\x9f"
         "b\xc2\xa0",
         "\\u0080a\\u009fb\xc2\xa0"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes that are no UTF-8: 0x80-0x9F would be C1 controls in an 8-bit encoding.
        {"\x9b"
         "31m \xff \xc2",
         "\\x9b31m \xff \xc2"},
        {"\x80 \x9f \xa0", "\\x80 \\x9f \xa0"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zl::escapeControls(c.text), c.shown);
    }
    EXPECT_EQ(zl::escapeControls("a\nb"), "a\\x0ab");
}

}  // namespace
