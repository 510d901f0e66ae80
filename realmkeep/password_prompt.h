// Reads a password from standard input: from the terminal with its echo switched off, or from
// whatever standard input was redirected to.
#pragma once

#include <cstddef>
#include <string>

namespace realmkeep {

// The longest line read as a password, its line end included. A terminal's line holds 4,095
// characters; the bound keeps input without a line end (a device, a large file) from being
// read without end.
constexpr size_t kMaxPasswordLine = 4096;

struct PromptOptions {
    // On a terminal, ask a second time and refuse a mismatch: a typing error would otherwise be
    // stored unseen.
    bool confirm = true;
    // Take an empty line or the end of input as the empty password instead of refusing it.
    bool allowEmpty = false;
};

// Writes "Enter the password for <user>: " to standard output and reads one line from standard
// input into `password`: the whole line, byte for byte, without its line feed and a carriage
// return before it; the end of input ends it too. Standard input is read once; only when it is
// a terminal is the password asked for a second time ("Re-type the password for <user>: ",
// with `options.confirm`), and each hidden input is followed by a line break on standard
// output. Echo is off while reading; afterwards the terminal gets back exactly the attributes
// it had. SIGINT, SIGTERM or SIGHUP during the read restore them too, then end the process by
// that signal as they would have without the prompt.
//
// Throws std::runtime_error, with `password` wiped, when the password is empty (unless
// allowed), the two entries differ, the line is too long or standard input can't be read.
// Every other copy of what was read is wiped before it returns.
void promptPassword(const std::string& userName, const PromptOptions& options,
                    std::string& password);

}  // namespace realmkeep
