// The command line of realmkeep: options, positional arguments and the checks on their mix.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bcrypt.h"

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
    // "-v"/"--verify": check the password against the stored hash instead of changing the file.
    bool verifyMode = false;
    // "-C N"/"--cost N": the bcrypt cost of the hashes this run makes.
    int cost = bcrypt::BCrypt::kDefaultCost;
    // Where in the argument list the positional arguments after the user name stand: each may
    // be a password.
    std::vector<size_t> passwordArguments;
};

// Reads `args` (args[0], the program name, skipped). False when "-h"/"--help" came before any
// invalid option: the caller shows the usage and stops. Throws std::runtime_error for an
// unknown option or an unusable cost, then for the first failed check, all before anything is
// touched on disk.
bool parseArguments(const std::vector<std::string>& args, CommandLine& out);

// Wipes every password `line` holds, and those of `args`, the list it was read from.
void wipePasswords(CommandLine& line, std::vector<std::string>& args) noexcept;

}  // namespace realmkeep
