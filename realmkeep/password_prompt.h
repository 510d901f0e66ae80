// Reads a password from standard input with the terminal's echo switched off.
#pragma once

#include <string>

namespace realmkeep {

// Writes "Enter the password for <user>: " to standard output and reads one white-space
// delimited word from standard input (leading white space skipped, the rest of the line left
// unread; empty at end of input). Echo is off while reading; afterwards the terminal gets back
// exactly the attributes it had. SIGINT, SIGTERM or SIGHUP during the read restore them too,
// then end the process by that signal as they would have without the prompt. No line break is
// written after the hidden input.
std::string promptPassword(const std::string& userName);

}  // namespace realmkeep
