// Plain texts: those that go into JSON as they are, between quotes, and come out the same.
// Printable ASCII without the quote and the backslash; names of operations and most answers
// are such texts. Used by the writers and the quick readers of messages alike.
#pragma once

#include <cstddef>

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

inline bool plainText(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (!kPlainBytes.plain[static_cast<unsigned char>(text[i])]) return false;
    }
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
