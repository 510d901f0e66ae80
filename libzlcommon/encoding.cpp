// Conversion between UTF-8 and the codeset of the environment's locale. In a UTF-8 or C/POSIX
// environment (the usual case) nothing is converted and iconv is never loaded, which keeps the
// programs' start-up short.
#include "encoding.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "utf8.h"
#include "zlcommon.h"

namespace zl {
namespace {

// NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value is (iconv_t)-1
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

char* copyOf(const char* text, size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// A growable output area for iconv, kept in the caller's buffer and capacity.
class Output {
  public:
    Output(char*& buffer, size_t& capacity) : buffer_(buffer), capacity_(capacity) {}

    bool reserve(size_t wanted) {
        if (wanted <= capacity_) return true;
        size_t next = capacity_ < 64 ? 64 : capacity_;
        while (next < wanted) {
            if (next > SIZE_MAX / 2) return false;
            next *= 2;
        }
        auto* grown = static_cast<char*>(std::realloc(buffer_, next));
        if (grown == nullptr) return false;
        buffer_ = grown;
        capacity_ = next;
        return true;
    }
    // Room for at least `more` bytes after the first `used`.
    bool grow(size_t used, size_t more) { return used + more >= used && reserve(used + more); }
    char* data() { return buffer_; }
    size_t capacity() const { return capacity_; }

  private:
    char*& buffer_;
    size_t& capacity_;
};

enum class OnBadInput { kFail, kReplace };

// Converts `text` with `cd` into `out`, NUL-terminated. With kFail, input that is invalid in the
// source or cannot be shown in the target makes the call fail; with kReplace it becomes '?'.
// False on failure or when memory runs out.
bool convert(iconv_t cd, const char* text, Output& out, OnBadInput onBad) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t inLeft = std::strlen(text);
    char* in = const_cast<char*>(text);
    if (!out.reserve(inLeft + 16)) return false;
    size_t used = 0;
    bool flushed = false;
    for (;;) {
        char* outPos = out.data() + used;
        size_t outLeft = out.capacity() - used - 1;  // room for the terminator
        // Once the input is consumed, one more call writes any closing shift sequence.
        size_t r = inLeft == 0 ? iconv(cd, nullptr, nullptr, &outPos, &outLeft)
                               : iconv(cd, &in, &inLeft, &outPos, &outLeft);
        used = static_cast<size_t>(outPos - out.data());
        if (r != static_cast<size_t>(-1)) {
            if (inLeft == 0 && flushed) break;
            flushed = inLeft == 0;
            continue;
        }
        if (errno == E2BIG) {
            if (!out.grow(used, out.capacity())) return false;
            continue;
        }
        if (onBad == OnBadInput::kFail || inLeft == 0) return false;
        // EILSEQ: skip the whole character when it is well-formed UTF-8 that the target cannot
        // show, else one stray byte. EINVAL: the text ends in the middle of a character.
        size_t skip = inLeft;
        if (errno == EILSEQ) {
            size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(in), inLeft);
            skip = n > 1 ? n : 1;
        }
        in += skip;
        inLeft -= skip;
        if (!out.grow(used, 2)) return false;
        out.data()[used++] = '?';
    }
    out.data()[used] = '\0';
    return true;
}

// A one-off strict conversion into a fresh malloc'd string. `missing` tells that iconv does not
// know one of the codesets.
char* convertStrict(const char* to, const char* from, const char* text, bool& missing) {
    iconv_t cd = iconv_open(to, from);
    missing = cd == kNoConverter;
    if (missing) return nullptr;
    char* buffer = nullptr;
    size_t capacity = 0;
    Output out(buffer, capacity);
    bool ok = convert(cd, text, out, OnBadInput::kFail);
    iconv_close(cd);
    if (!ok) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

char* localeToUtf8(const LocaleCodeset& codeset, const char* text) {
    if (text == nullptr) return nullptr;
    if (!codeset.utf8) {
        bool missing = false;
        char* converted = convertStrict("UTF-8", codeset.name, text, missing);
        if (!missing) return converted;
        // iconv does not know the codeset: take the text as UTF-8, as in the C locale.
    }
    size_t length = std::strlen(text);
    if (!isValidUtf8(text, length)) return nullptr;
    return copyOf(text, length);
}

char* utf8ToLocale(const LocaleCodeset& codeset, const char* text) {
    if (text == nullptr) return nullptr;
    if (!codeset.utf8) {
        bool missing = false;
        char* converted = convertStrict(codeset.name, "UTF-8", text, missing);
        if (!missing) return converted;
    }
    return copyOf(text, std::strlen(text));
}

OutputConverter::OutputConverter(const LocaleCodeset& codeset)
    : utf8_(codeset.utf8),
      converter_(codeset.utf8 ? kNoConverter : iconv_open(codeset.name, "UTF-8")) {}

OutputConverter::~OutputConverter() {
    if (converter_ != kNoConverter) iconv_close(converter_);
    std::free(buffer_);
}

const char* OutputConverter::convert(const char* text) {
    if (text == nullptr) text = "";
    Output out(buffer_, capacity_);
    if (utf8_ || converter_ == kNoConverter) {
        size_t length = std::strlen(text);
        if (!out.reserve(length + 1)) return nullptr;
        std::memcpy(out.data(), text, length + 1);
        return out.data();
    }
    return zl::convert(converter_, text, out, OnBadInput::kReplace) ? out.data() : nullptr;
}

}  // namespace zl

extern "C" char* zl_CstrToUTF8(const char* text) {
    return zl::localeToUtf8(zl::processCodeset(), text);
}

extern "C" char* zl_UTF8ToCstr(const char* text) {
    return zl::utf8ToLocale(zl::processCodeset(), text);
}

namespace com {
namespace zelto {

const char* convertFromUTF8(const char* text) {
    // One converter for the life of the process, never destroyed, so that output written by
    // destructors at exit still works.
    static std::mutex mutex;
    alignas(zl::OutputConverter) static unsigned char storage[sizeof(zl::OutputConverter)];
    static zl::OutputConverter* converter = new (storage) zl::OutputConverter(zl::processCodeset());
    std::lock_guard<std::mutex> lock(mutex);
    return converter->convert(text);
}

}  // namespace zelto
}  // namespace com
