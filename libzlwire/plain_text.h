// Plain texts: those that go into JSON as they are, between quotes, and come out the same.
// Printable ASCII without the quote and the backslash; names of operations and most answers
// are such texts. Used by the writers and the quick readers of messages alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace com {
namespace zelto {
namespace management {

struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlainBytes;

// Whether all eight bytes of `word` are plain, with a few operations for all of them (each test
// tells exactly whether any byte has the property: a false alarm in one byte happens only beside a
// true one). A hello's handshake message is hundreds of hex digits, read a word at a time.
inline bool plainWord(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = kOnes * 0x80;
    const uint64_t control = (word - kOnes * 0x20) & ~word;       // a byte below 0x20
    const uint64_t high = (word + kOnes * (0x7f - 0x7e)) | word;  // a byte above 0x7e
    const uint64_t quote = word ^ (kOnes * '"');
    const uint64_t backslash = word ^ (kOnes * '\\');
    const uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    return ((control | high | special) & kHighs) == 0;
}

// The first byte at or after `p` that is not plain, or `end`.
inline const char* plainRunEnd(const char* p, const char* end) {
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (!plainWord(word)) break;
        p += 8;
    }
    while (p < end && kPlainBytes.plain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

inline bool plainText(const char* text, std::size_t size) {
    return plainRunEnd(text, text + size) == text + size;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
