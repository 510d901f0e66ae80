/*
 * Checks the two steps of the codeset lookup separately: the codeset for a given locale name, and
 * the choice of that name from three environment variables. processCodeset is not called, since it
 * keeps its first answer for the whole process and could not follow changing rows. The second test
 * edits the process environment, so its fixture saves and restores it.
 */
#include "locale_codeset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

TEST(CodesetOfLocale, DecidesWhichLocalesNeedConversion) {
    struct Case {
        const char* locale;
        bool utf8;
        const char* name;
    };
    const Case cases[] = {
        {nullptr, true, ""},
        {"", true, ""},
        {"C", true, ""},
        {"POSIX", true, ""},
        {"C.UTF-8", true, ""},
        {"en_US.UTF-8", true, ""},
        {"en_US.utf8", true, ""},
        {"de_DE.UTF-8@euro", true, ""},
        // Installed by scripts/deps.
        {"en_US.ISO-8859-1", false, "ISO-8859-1"},
        {"en_US.iso88591", false, "ISO-8859-1"},
        // Not installed: the process would be in the C locale.
        {"xx_XX.NOSUCH", true, ""},
    };
    for (const Case& c : cases) {
        zl::LocaleCodeset codeset = zl::codesetOfLocale(c.locale);
        // A std::string cannot be built from a null pointer, so the null row gets a label of its
        // own.
        std::string label = c.locale ? c.locale : "(null)";
        EXPECT_EQ(codeset.utf8, c.utf8) << label;
        EXPECT_STREQ(codeset.name, c.name) << label;
    }
}

// Sets the three variables for one test and puts the old values back afterwards.
class LocaleEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* v = getenv(kNames[i]);
            // The value is copied because a later setenv may invalidate the pointer from getenv.
            // nullopt keeps "not set" apart from "set but empty", so TearDown can restore either.
            saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) {
            if (saved_[i]) {
                setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    void set(const char* all, const char* ctype, const char* lang) {
        // Null unsets a variable and "" sets it to nothing; the lookup must skip both. The order
        // must match kNames.
        const char* values[3] = {all, ctype, lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i]) {
                setenv(kNames[i], values[i], 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    static constexpr const char* kNames[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::optional<std::string> saved_[3];
};

TEST_F(LocaleEnvironment, LcAllThenLcCtypeThenLangTheFirstNonEmptyWins) {
    struct Case {
        const char* all;
        const char* ctype;
        const char* lang;
        const char* expected;
    };
    // The second row has LC_ALL set but empty, so LC_CTYPE's "b" wins; the fourth has all three
    // empty and gives null, like the last with none set.
    const Case cases[] = {
        {"a", "b", "c", "a"},
        {"", "b", "c", "b"},
        {nullptr, nullptr, "c", "c"},
        {"", "", "", nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        set(c.all, c.ctype, c.lang);
        const char* name = zl::ctypeLocaleName();
        if (c.expected == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.expected);
        }
    }
}

}  // namespace
