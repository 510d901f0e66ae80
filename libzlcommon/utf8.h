// Strict UTF-8 decoding helpers shared by the encoding functions.
#pragma once

#include <cstddef>

namespace zl {

// Length of the well-formed UTF-8 sequence at the start of `text` (at most `available` bytes),
// or 0 when it is malformed: a stray continuation byte, a truncated sequence, an overlong form,
// a surrogate or a code point above U+10FFFF.
size_t utf8SequenceLength(const unsigned char* text, size_t available);

// True when all `length` bytes form well-formed UTF-8.
bool isValidUtf8(const char* text, size_t length);

}  // namespace zl
