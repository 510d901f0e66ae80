/*
 * Finds the codeset in two steps: ctypeLocaleName picks a locale name from the environment, and
 * codesetOfLocale turns it into a LocaleCodeset. processCodeset joins the two and keeps the first
 * answer, so later changes to the environment do not reach it.
 */
#include "locale_codeset.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace zl {
namespace {

// "xx_YY.UTF-8", "xx_YY.utf8@euro" and the like name UTF-8 outright; checking the name first
// keeps start-up free of the locale database in the common case.
bool namesUtf8(const char* localeName) {
    const char* dot = std::strchr(localeName, '.');
    if (dot == nullptr) return false;
    const char* codeset = dot + 1;
    // For "de_DE.UTF-8@euro" the modifier is cut off and the length is 5.
    size_t length = std::strcspn(codeset, "@");
    return (length == 5 && strncasecmp(codeset, "utf-8", 5) == 0) ||
           (length == 4 && strncasecmp(codeset, "utf8", 4) == 0);
}

}  // namespace

const char* ctypeLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

LocaleCodeset codesetOfLocale(const char* localeName) {
    LocaleCodeset result;
    if (localeName == nullptr || localeName[0] == '\0' || std::strcmp(localeName, "C") == 0 ||
        std::strcmp(localeName, "POSIX") == 0 || namesUtf8(localeName)) {
        return result;
    }
    locale_t locale = newlocale(LC_CTYPE_MASK, localeName, nullptr);
    if (locale == nullptr) return result;  // not installed: the C locale applies
    const char* codeset = nl_langinfo_l(CODESET, locale);
    // A codeset name of 64 bytes or more would not fit with its NUL, so the result then stays at
    // the UTF-8 default.
    if (codeset != nullptr && codeset[0] != '\0' && std::strcmp(codeset, "UTF-8") != 0 &&
        std::strlen(codeset) < sizeof result.name) {
        result.utf8 = false;
        std::strcpy(result.name, codeset);
    }
    // The codeset string may belong to the locale object, so it is copied before this call.
    freelocale(locale);
    return result;
}

const LocaleCodeset& processCodeset() {
    static const LocaleCodeset kCodeset = codesetOfLocale(ctypeLocaleName());
    return kCodeset;
}

}  // namespace zl
