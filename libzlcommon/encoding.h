// Conversions between UTF-8 and a locale's codeset, for an explicit codeset so that tests can
// exercise every locale in one process. The functions of zlcommon.h apply them to the
// environment's codeset.
#pragma once

#include <iconv.h>

#include <cstddef>

#include "locale_codeset.h"

namespace zl {

// Text in the codeset to a new malloc'd UTF-8 string. Null when the bytes are invalid in the
// codeset or memory runs out.
char* localeToUtf8(const LocaleCodeset& codeset, const char* text);

// UTF-8 text to a new malloc'd string in the codeset. Null when a character cannot be shown in
// the codeset or memory runs out.
char* utf8ToLocale(const LocaleCodeset& codeset, const char* text);

// UTF-8 text to the codeset for display: what the codeset cannot show, and bytes that are not
// UTF-8, become '?'. One buffer is reused by every call; a result stays valid until the next
// call. Not for concurrent use.
class OutputConverter {
  public:
    explicit OutputConverter(const LocaleCodeset& codeset);
    ~OutputConverter();
    OutputConverter(const OutputConverter&) = delete;
    OutputConverter& operator=(const OutputConverter&) = delete;

    // Null only when memory runs out.
    const char* convert(const char* text);

  private:
    bool utf8_;
    iconv_t converter_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace zl
