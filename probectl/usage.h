// What probectl says about itself: the version banners and the usage text.
#pragma once

#include <iosfwd>

// "Zelto <version> (build <id> on <platform>)": the banner handed to signal handling.
extern const char kStartBanner[];

// "probectl v<version> (build <id> on <platform>)" and a newline, on standard error.
void printVersion();

// The usage text; it ends with a note on the port when the parsed port is out of range.
void writeUsage(std::ostream& stream);
// writeUsage on standard error.
void printUsage();
