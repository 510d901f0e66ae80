// The one path by which probectl's lines reach the user: lines are collected in the run's
// message buffer and output() sends the whole buffer to standard output or standard error,
// converted to the locale's encoding unless -u asked for UTF-8.
#pragma once

#include <iosfwd>

// Points standard output at the -o file for the rest of the process, the file emptied first
// and, with -u, starting with the UTF-8 byte order mark. When the file cannot be opened it
// says so on standard error, naming the file and the reason, and returns false.
bool openOutputFile();

// Where progress and result lines go: standard output, or standard error with --json or
// --metrics, where standard output carries only the JSON object or the metrics.
std::ostream& lineStream();

// Writes the content of `buffer` to `stream` (converted unless -u) and empties the buffer,
// also when nothing could be written. Does not flush. A text the conversion refuses puts
// `stream` into the bad state.
void output(std::ostream& stream, std::ostringstream& buffer);
