// Which codeset the environment's locale uses, found without changing the process locale.
#pragma once

namespace zl {

struct LocaleCodeset {
    // True when no conversion is needed: a UTF-8 locale, or the C/POSIX locale (which we treat
    // as UTF-8 so that a script run without any locale still passes UTF-8 arguments through).
    bool utf8 = true;
    // The iconv name of the codeset when utf8 is false, e.g. "ISO-8859-1".
    char name[64] = {};
};

// The locale name that governs character types: LC_ALL, then LC_CTYPE, then LANG, the first
// that is set and not empty; null when none is.
const char* ctypeLocaleName();

// The codeset of the named locale. A name that says UTF-8, "C", "POSIX", null or empty is
// decided without consulting the locale database; a locale that is not installed counts as C.
LocaleCodeset codesetOfLocale(const char* localeName);

// The codeset of the environment's locale, found once and kept for the life of the process.
const LocaleCodeset& processCodeset();

}  // namespace zl
