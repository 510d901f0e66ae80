#include "command_line.h"

#include <stdexcept>

namespace realmkeep {
namespace {

[[noreturn]] void reject(const char* why) {
    throw std::runtime_error(std::string("RealmKeep add/edit user - ") + why);
}

void addPositional(const std::string& arg, CommandLine& out) {
    if (out.fileName.empty()) {
        out.fileName = arg;
        return;
    }
    out.userArgs.push_back(arg);
    if (out.userName.empty()) {
        out.userName = arg;
    } else {
        out.password = arg;
    }
}

void checkArguments(const CommandLine& line) {
    if (line.fileName.empty()) reject("You must enter the filename");
    if (line.deleteMode && !line.password.empty()) reject("Incorrect number of parameters");
    if (line.userName.empty()) reject("You must enter the username");
    if (line.createMode && line.deleteMode) reject("Invalid combination of options");
    if (line.userArgs.size() >= 3) {
        reject("Incorrect number of parameters you should only add/edit one user at a time");
    }
}

}  // namespace

bool parseArguments(const std::vector<std::string>& args, CommandLine& out) {
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded) {
            if (arg == "-h" || arg == "--help") return false;
            if (arg == "--") {
                optionsEnded = true;
                continue;
            }
            if (arg == "-c" || arg == "--createNew") {
                out.createMode = true;
                continue;
            }
            if (arg == "-D" || arg == "--delete") {
                out.deleteMode = true;
                continue;
            }
            if (!arg.empty() && arg[0] == '-') reject("Not a valid option");
        }
        addPositional(arg, out);
    }
    checkArguments(out);
    return true;
}

}  // namespace realmkeep
