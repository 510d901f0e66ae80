// Making text from a peer safe to show on a terminal or to write as one line of a log.
#pragma once

#include <string>

namespace zl {

// `text` with every control character replaced by a visible escape: the C0 controls except tab
// and DEL as "\x1b" (so a line feed, a carriage return, a NUL or a terminal escape sequence can
// neither break a line, overwrite one nor steer the terminal), and the C1 controls U+0080 to
// U+009F written in UTF-8 as "\u009b". A byte 0x80 to 0x9F that belongs to no well-formed UTF-8
// sequence is a C1 control to a terminal in an 8-bit encoding, so it becomes "\x9b" too. All
// other bytes, tab and the backslash included, stay as they are.
std::string escapeControls(const std::string& text);
std::string escapeControls(const char* text);

}  // namespace zl
