// zlkey's commands, each a whole run given its options and the clock's reading: what it prints
// on `out`, its refusals (one line, "zlkey: ...", naming what to do next) on `err`, and its exit
// status (0 done, 1 failed).
#pragma once

#include <cstdint>
#include <ostream>

#include "options.h"

namespace zlkey {

int runCommand(const Options& options, uint64_t now, std::ostream& out, std::ostream& err);

}  // namespace zlkey
