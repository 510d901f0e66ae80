// Helpers shared by the identity file parsers: lines and fields of a text file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace management {
namespace identity_text {

// Splits `line` at runs of spaces and tabs into at most `maxFields` fields; the last one is the
// rest of the line, with its inner spacing kept and outer spacing trimmed. Leading spacing of the
// line is skipped.
std::vector<std::string> splitFields(const std::string& line, std::size_t maxFields);

// True when `text` holds a byte below 0x20 other than a tab, or DEL.
bool hasControlCharacter(const std::string& text);

// Calls `onLine(line, number)` for every line of `text` that is neither blank nor a comment (its
// first non-space character is '#'), numbered from 1, with a line end of LF or CR LF removed.
// Throws IdentityError("line N: longer than ... bytes") for an overlong line, and when more than
// kMaxListedKeys lines are handed on.
void forEachEntry(const std::string& text,
                  const std::function<void(const std::string& line, uint32_t number)>& onLine);

// "line N: " + why, as an IdentityError.
[[noreturn]] void failAt(uint32_t number, const std::string& why);

}  // namespace identity_text
}  // namespace management
}  // namespace zelto
}  // namespace com
