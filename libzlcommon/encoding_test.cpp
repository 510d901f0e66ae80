/*
 * Runs tables of byte strings through localeToUtf8, utf8ToLocale and OutputConverter for UTF-8 and
 * Latin-1. The codesets are built by hand, so no result depends on the environment or on which
 * locales are installed. The two functions return malloc'd text or null, and take turns that into
 * an optional, so one field of a row can hold either the expected text or a refusal. The converter
 * keeps its own buffer, so its result is never freed here and must be compared before the next
 * call.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

zl::LocaleCodeset utf8() {
    return zl::LocaleCodeset{};
}
zl::LocaleCodeset latin1() {
    zl::LocaleCodeset c;
    c.utf8 = false;
    std::strcpy(c.name, "ISO-8859-1");
    return c;
}

// Takes ownership of a malloc'd result; nullopt for null.
std::optional<std::string> take(char* text) {
    // The owner takes the pointer before the null check, so the copy below may even throw without
    // leaking it.
    std::unique_ptr<char, decltype(&std::free)> owner(text, &std::free);
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// An empty `expected` means that the conversion must return null.
struct Case {
    const char* what;
    bool latin1;
    std::string input;
    std::optional<std::string> expected;
};

zl::LocaleCodeset codesetOf(const Case& c) {
    return c.latin1 ? latin1() : utf8();
}

TEST(LocaleToUtf8, ConvertsValidTextAndRefusesInvalidBytes) {
    // The rows sit on both sides of the UTF-8 limits: E0 A0 80 is U+0800 and passes, while E0 9F
    // BF would be U+07FF, which fits in two bytes, and is refused. F4 8F BF BF is U+10FFFF, and F4
    // 90 80 80 is one past it.
    const Case cases[] = {
        {"ascii", false, "probectl -v", "probectl -v"},
        {"empty", false, "", ""},
        {"two-byte", false, "caf\xc3\xa9", "caf\xc3\xa9"},
        {"highest code point", false, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"lowest three-byte", false, "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"0xFF", false, "a\xff", std::nullopt},
        {"stray continuation", false, "\x80", std::nullopt},
        {"overlong two-byte", false, "\xc1\xbf", std::nullopt},
        {"overlong three-byte", false, "\xe0\x9f\xbf", std::nullopt},
        {"surrogate", false, "\xed\xa0\x80", std::nullopt},
        {"above U+10FFFF", false, "\xf4\x90\x80\x80", std::nullopt},
        {"truncated", false, "\xe2\x82", std::nullopt},
        {"latin-1 letters", true, "\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},
        {"latin-1 0xFF", true, "\xff", "\xc3\xbf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(zl::localeToUtf8(codesetOf(c), c.input.c_str())), c.expected) << c.what;
    }
}

TEST(Utf8ToLocale, ConvertsOrRefusesWhatTheCodesetCannotShow) {
    const Case cases[] = {
        {"utf-8 copy", false, "caf\xc3\xa9", "caf\xc3\xa9"},
        {"latin-1 letters", true, "/tmp/caf\xc3\xa9", "/tmp/caf\xe9"},
        {"latin-1 ascii", true, "plain", "plain"},
        {"euro sign", true, "\xe2\x82\xac", std::nullopt},
        {"invalid utf-8", true, "a\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(zl::utf8ToLocale(codesetOf(c), c.input.c_str())), c.expected) << c.what;
    }
}

TEST(OutputConverter, ReplacesWhatTheCodesetCannotShowAndKeepsTheRest) {
    // Some literals are split because a hex escape takes every hex digit after it: "\xac5" would
    // read as one escape. A character gives one '?' however many bytes it has, so the four-byte
    // one turns into "a?z".
    const Case cases[] = {
        {"utf-8 unchanged", false, "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"latin-1 letters", true, "caf\xc3\xa9", "caf\xe9"},
        {"euro sign", true,
         "\xe2\x82\xac"
         "5 caf\xc3\xa9",
         "?5 caf\xe9"},
        {"four-byte character", true, "a\xf0\x9f\x98\x80z", "a?z"},
        {"stray byte", true,
         "a\xff"
         "b",
         "a?b"},
        {"text ends mid-character", true, "a\xc3", "a?"},
        {"empty", true, "", ""},
    };
    for (const Case& c : cases) {
        zl::OutputConverter converter(codesetOf(c));
        const char* out = converter.convert(c.input.c_str());
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(std::string(out), *c.expected) << c.what;
    }
}

TEST(OutputConverter, LongTextAndRepeatedCallsConvertCompletely) {
    zl::OutputConverter converter(latin1());
    std::string text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        // Five bytes go in and two come out per step, so the text is 25000 bytes long and the
        // result 10000.
        text += "\xc3\xa9\xe2\x82\xac";
        expected += "\xe9?";
    }
    for (int round = 0; round < 3; ++round) {
        const char* out = converter.convert(text.c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), expected);
        // This call reuses the buffer and ends the life of `out`, which is why the long result is
        // compared first. A short text after a long one also shows that no old tail remains.
        EXPECT_STREQ(converter.convert("short"), "short");
    }
}

}  // namespace
