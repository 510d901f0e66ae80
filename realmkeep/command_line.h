// The command line of realmkeep: options, positional arguments and the checks on their mix.
#pragma once

#include <string>
#include <vector>

namespace realmkeep {

struct CommandLine {
    std::string fileName;
    // The last two of these serve only the checks; the user and password are taken from
    // userArgs, which keeps every positional argument after the file name in order.
    std::string userName;
    std::string password;
    std::vector<std::string> userArgs;
    bool createMode = false;
    bool deleteMode = false;
};

// Reads `args` (args[0], the program name, skipped). False when "-h"/"--help" came before any
// invalid option: the caller shows the usage and stops. Throws std::runtime_error for an
// unknown option, then for the first failed check, all before anything is touched on disk.
bool parseArguments(const std::vector<std::string>& args, CommandLine& out);

}  // namespace realmkeep
