// Helpers shared by the identity file parsers: lines and fields of a text file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {
namespace identity_text {

// Splits `line` at runs of spaces and tabs into at most `maxFields` fields; the last one is the
// rest of the line, with its inner spacing kept and outer spacing trimmed. Leading spacing of the
// line is skipped.
std::vector<std::string> splitFields(const std::string& line, std::size_t maxFields);

// The line of a one-line file: one LF or CR LF at its end is allowed, any other line break not;
// `what` names the line in the errors ("the public key line is longer than 4096 bytes").
std::string singleLine(const std::string& text, const char* what,
                       std::size_t maxBytes = kMaxIdentityLineBytes);

// A key comment: at most kMaxKeyCommentBytes, no control character.
void checkComment(const std::string& comment);

// True when `text` holds a byte below 0x20 other than a tab, or DEL.
bool hasControlCharacter(const std::string& text);

// The message for a key field that is no key.
inline constexpr char kBadKeyText[] = "the key is not 44 characters of base64 of 32 bytes";

// Calls `onLine(start, length, number)` for every line of `text`, `text[start, start + length)`
// without its LF or CR LF, numbered from 1, until `onLine` returns false.
template <typename OnLine>
void forEachLine(const std::string& text, OnLine&& onLine) {
    std::size_t at = 0;
    uint32_t number = 0;
    while (at < text.size()) {
        ++number;
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::size_t length = end - at;
        if (length > 0 && text[end - 1] == '\r') --length;
        const std::size_t start = at;
        at = end + 1;
        if (!onLine(start, length, number)) return;
    }
}

// Calls `onLine(line, number)` for every line of `text` that is neither blank nor a comment (its
// first non-space character is '#'), numbered from 1, with a line end of LF or CR LF removed.
// Throws IdentityError("line N: longer than ... bytes") for an overlong line, and when more than
// kMaxListedKeys lines are handed on.
void forEachEntry(const std::string& text,
                  const std::function<void(const std::string& line, uint32_t number)>& onLine);

// `text` in single quotes for a message, every byte outside printable ASCII (and the quote and
// backslash) written as \xNN: what a hostile file holds reaches no terminal or log unescaped.
std::string quoted(const std::string& text);

// True when `text` is well-formed UTF-8 (no overlong form, no surrogate, at most U+10FFFF).
bool isUtf8(const std::string& text);
// True when `text` holds a C0 control character (tab included), DEL or a C1 control character.
bool hasAnyControlCharacter(const std::string& text);

// "line N: " + why, as an IdentityError.
[[noreturn]] void failAt(uint32_t number, const std::string& why);

}  // namespace identity_text
}  // namespace management
}  // namespace zelto
}  // namespace com
