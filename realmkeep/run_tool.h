// The whole of a realmkeep run after the process is set up: the command line read, the password
// arguments wiped, the file checked or changed, the outcome printed. Needs the process frame
// (zl_frame.h), whose argument area it wipes.
#pragma once

#include "file_system.h"

namespace realmkeep {

// Runs the tool on `argv` (the frame's UTF-8 copies) with every file step through `fs`; returns
// the exit status.
int runTool(int argc, char** argv, FileSystem& fs);

}  // namespace realmkeep
