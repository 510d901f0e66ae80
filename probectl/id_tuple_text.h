// The command-line text of a component ID tuple: "first:second", "first/second", or a single ID
// that stands for itself twice.
#pragma once

#include <string>

#include "component_id_tuple.h"

// Reads `text` into `*tuple`. Each ID is a decimal number, optionally signed and after leading
// blanks, within the unsigned 64-bit range; a negative one keeps its two's-complement bits
// ("-1" is 18446744073709551615), from -9223372036854775808 up. Text after the second ID's
// separator is ignored. On a text that is not such a tuple, `*tuple` is left alone, `*problem`
// says what is wrong in an operator's words, and the result is false.
bool parseIdTuple(const std::string& text, com::zelto::message::ComponentIDTuple* tuple,
                  std::string* problem);
