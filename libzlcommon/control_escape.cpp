/*
 * Makes control characters in a text visible as hex escapes and copies the rest unchanged.
 * Backslashes are not escaped, so the output cannot be reliably turned back into the input.
 */
#include "zlcommon/control_escape.h"

#include <cstring>

#include "utf8.h"

namespace zl {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes two hex digits, high half first: 0x1b gives 1, then b.
void appendEscape(std::string& out, const char* prefix, unsigned char byte) {
    out += prefix;
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

bool isC0OrDel(unsigned char byte) {
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

}  // namespace

std::string escapeControls(const char* text) {
    // Stops at the first NUL; only the other overload can show one, as \x00.
    return escapeControls(std::string(text, std::strlen(text)));
}

std::string escapeControls(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size;) {
        unsigned char byte = bytes[i];
        if (byte < 0x80) {
            if (isC0OrDel(byte)) {
                appendEscape(out, "\\x", byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        size_t length = utf8SequenceLength(bytes + i, size - i);
        if (length == 0) {
            // Not UTF-8: only what an 8-bit terminal reads as a control is escaped.
            if (byte <= 0x9f) {
                appendEscape(out, "\\x", byte);
            } else {
                out += static_cast<char>(byte);
            }
            // Steps over one byte only, so a valid sequence right after a stray byte is still
            // recognised.
            ++i;
        } else if (length == 2 && byte == 0xc2 && bytes[i + 1] <= 0x9f) {
            appendEscape(out, "\\u00", bytes[i + 1]);  // U+0080 to U+009F
            i += 2;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace zl
