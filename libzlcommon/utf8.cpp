#include "utf8.h"

namespace zl {

size_t utf8SequenceLength(const unsigned char* s, size_t available) {
    if (available == 0) return 0;
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t length;
    // The smallest and largest allowed second byte rule out overlong forms, surrogates and
    // values above U+10FFFF in one comparison.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (available < length) return 0;
    if (s[1] < low || s[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

bool isValidUtf8(const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        // ASCII runs are the common case; skip them without the full decode.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8SequenceLength(s + i, length - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace zl
