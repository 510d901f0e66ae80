// Conversion between UTF-8 and the codeset of the environment's locale. In a UTF-8 or C/POSIX
// environment (the usual case) nothing is converted and iconv is never loaded, which keeps the
// programs' start-up short.
#include <errno.h>
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "locale_codeset.h"
#include "utf8.h"
#include "zlcommon.h"

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

char* copyOf(const char* text, size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// A growable output area for iconv.
class Output {
  public:
    explicit Output(char*& buffer, size_t& capacity) : buffer_(buffer), capacity_(capacity) {}

    bool reserve(size_t wanted) {
        if (wanted <= capacity_) return true;
        size_t next = capacity_ < 64 ? 64 : capacity_;
        while (next < wanted) next *= 2;
        auto* grown = static_cast<char*>(std::realloc(buffer_, next));
        if (grown == nullptr) return false;
        buffer_ = grown;
        capacity_ = next;
        return true;
    }
    // Makes room for at least `more` bytes after `used`.
    bool grow(size_t used, size_t more) { return used + more >= used && reserve(used + more); }
    char* data() { return buffer_; }
    size_t capacity() const { return capacity_; }

  private:
    char*& buffer_;
    size_t& capacity_;
};

enum class OnBadInput { Fail, Replace };

// Converts `text` with `cd` into `out` (NUL-terminated). With Fail, any byte that is invalid in
// the source or cannot be shown in the target makes the call fail; with Replace such input
// becomes '?'. Returns false on failure or when memory runs out.
bool convert(iconv_t cd, const char* text, Output& out, OnBadInput onBad) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t inLeft = std::strlen(text);
    char* in = const_cast<char*>(text);
    if (!out.reserve(inLeft * 2 + 16)) return false;
    size_t used = 0;
    bool flushed = false;
    for (;;) {
        char* outPos = out.data() + used;
        size_t outLeft = out.capacity() - used - 1;  // room for the terminator
        size_t r = flushed || inLeft == 0 ? iconv(cd, nullptr, nullptr, &outPos, &outLeft)
                                          : iconv(cd, &in, &inLeft, &outPos, &outLeft);
        used = static_cast<size_t>(outPos - out.data());
        if (r != static_cast<size_t>(-1)) {
            if (inLeft == 0 && flushed) break;
            if (inLeft == 0) flushed = true;
            continue;
        }
        if (errno == E2BIG) {
            if (!out.grow(used, out.capacity())) return false;
            continue;
        }
        if (onBad == OnBadInput::Fail || inLeft == 0) return false;
        // EILSEQ: skip the offending character whole when it is well-formed UTF-8 that the
        // target cannot show, else one stray byte. EINVAL: the text ends mid-character.
        size_t skip = 1;
        if (errno == EILSEQ) {
            size_t n = zl::utf8SequenceLength(reinterpret_cast<const unsigned char*>(in), inLeft);
            if (n > 1) skip = n;
        } else {
            skip = inLeft;
        }
        in += skip;
        inLeft -= skip;
        if (!out.grow(used, 2)) return false;
        out.data()[used++] = '?';
    }
    out.data()[used] = '\0';
    return true;
}

// A one-off conversion into a fresh malloc'd string, strict about bad input.
char* convertStrict(const char* to, const char* from, const char* text, bool& converterMissing) {
    iconv_t cd = iconv_open(to, from);
    converterMissing = cd == kNoConverter;
    if (converterMissing) return nullptr;
    char* buffer = nullptr;
    size_t capacity = 0;
    Output out(buffer, capacity);
    bool ok = convert(cd, text, out, OnBadInput::Fail);
    iconv_close(cd);
    if (!ok) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

extern "C" char* zl_CstrToUTF8(const char* text) {
    if (text == nullptr) return nullptr;
    const zl::LocaleCodeset& codeset = zl::processCodeset();
    if (!codeset.utf8) {
        bool missing = false;
        char* converted = convertStrict("UTF-8", codeset.name, text, missing);
        if (!missing) return converted;
        // iconv does not know the codeset: treat the text as UTF-8, as in the C locale.
    }
    size_t length = std::strlen(text);
    if (!zl::isValidUtf8(text, length)) return nullptr;
    return copyOf(text, length);
}

extern "C" char* zl_UTF8ToCstr(const char* text) {
    if (text == nullptr) return nullptr;
    const zl::LocaleCodeset& codeset = zl::processCodeset();
    if (!codeset.utf8) {
        bool missing = false;
        char* converted = convertStrict(codeset.name, "UTF-8", text, missing);
        if (!missing) return converted;
    }
    return copyOf(text, std::strlen(text));
}

namespace com {
namespace zelto {

const char* convertFromUTF8(const char* text) {
    // One buffer for the life of the process, reused by every call; the mutex keeps two threads
    // from sharing the converter or the buffer at once.
    static std::mutex mutex;
    static char* buffer = nullptr;
    static size_t capacity = 0;
    static iconv_t converter = kNoConverter;
    static bool converterTried = false;

    if (text == nullptr) text = "";
    std::lock_guard<std::mutex> lock(mutex);
    Output out(buffer, capacity);
    const zl::LocaleCodeset& codeset = zl::processCodeset();
    if (!codeset.utf8 && !converterTried) {
        converterTried = true;
        converter = iconv_open(codeset.name, "UTF-8");
    }
    if (codeset.utf8 || converter == kNoConverter) {
        size_t length = std::strlen(text);
        if (!out.reserve(length + 1)) return nullptr;
        std::memcpy(out.data(), text, length + 1);
        return out.data();
    }
    return convert(converter, text, out, OnBadInput::Replace) ? out.data() : nullptr;
}

}  // namespace zelto
}  // namespace com
