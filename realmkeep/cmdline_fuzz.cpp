// Fuzzes realmkeep's command line: the input is the argument vector, arguments separated by NUL
// bytes. Whatever the arguments, the parser must neither crash nor accept a line that breaks
// its rules, and wiping the passwords must clear exactly the arguments that may hold one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

// Bounds the work per input; a real command line is far shorter.
constexpr size_t kMaxArguments = 256;

bool accepted(const realmkeep::CommandLine& line, const std::vector<std::string>& args) {
    bool valid = !line.fileName.empty() && !line.userName.empty() && !line.userArgs.empty() &&
                 line.userArgs.size() <= 2 &&
                 line.passwordArguments.size() == line.userArgs.size() - 1 &&
                 line.cost >= bcrypt::BCrypt::kMinCost && line.cost <= bcrypt::BCrypt::kMaxCost &&
                 (!line.createMode || !line.deleteMode) &&
                 (!line.verifyMode || (!line.createMode && !line.deleteMode)) &&
                 (!line.deleteMode || line.password.empty());
    for (size_t i = 0; valid && i < line.passwordArguments.size(); ++i) {
        size_t index = line.passwordArguments[i];
        valid = index > 0 && index < args.size() && args[index] == line.userArgs[i + 1];
    }
    return valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"realmkeep"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < kMaxArguments) args.push_back(current);

    realmkeep::CommandLine line;
    bool run = false;
    try {
        run = realmkeep::parseArguments(args, line);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!run) return 0;
    if (!accepted(line, args)) std::abort();
    realmkeep::wipePasswords(line, args);
    for (size_t i = 1; i < line.userArgs.size(); ++i) {
        if (!line.userArgs[i].empty()) std::abort();
    }
    for (size_t index : line.passwordArguments) {
        if (!args[index].empty()) std::abort();
    }
    if (!line.password.empty()) std::abort();
    return 0;
}
