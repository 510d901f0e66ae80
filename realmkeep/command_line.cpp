/*
 * Turns the argument list into a CommandLine in one pass from left to right, then checks the mix
 * of options and positional arguments once all are known, so options may stand before, between or
 * after the positionals. Along the way it notes where possible passwords stand in the list, which
 * lets wipePasswords later clear both the parsed copies and the originals.
 */
#include "command_line.h"

#include <stdexcept>

#include "messages.h"
#include "wipe.h"

namespace realmkeep {
namespace {

// Sorts by what is already filled: the first non-empty argument becomes the file name, and the
// rest go to userArgs. For "users bob pw" that gives userArgs {"bob", "pw"} and the index of "pw"
// in passwordArguments. Surplus arguments are recorded too, as each may be a password.
void addPositional(const std::vector<std::string>& args, size_t index, CommandLine& out) {
    const std::string& arg = args[index];
    if (out.fileName.empty()) {
        out.fileName = arg;
        return;
    }
    out.userArgs.push_back(arg);
    if (out.userArgs.size() > 1) out.passwordArguments.push_back(index);
    if (out.userName.empty()) {
        out.userName = arg;
    } else {
        // Wiped before it is replaced: a longer value would move it to new memory and free the
        // old unwiped.
        wipe(out.password);
        out.password = arg;
    }
}

// The value of "-C"/"--cost": a number from the lowest to the highest cost bcrypt allows here.
int parseCost(const std::string& option, const std::string* value) {
    const std::string range = std::to_string(bcrypt::BCrypt::kMinCost) + " to " +
                              std::to_string(bcrypt::BCrypt::kMaxCost);
    if (!value) fail("Option " + option + " needs a cost from " + range);
    int cost = 0;
    // At most two characters, so "09" gives 9 but "017" is refused although its value is in range.
    // An empty value leaves the loop unentered and is refused here.
    bool digits = !value->empty() && value->size() <= 2;
    for (char c : *value) {
        if (c < '0' || c > '9') digits = false;
        cost = cost * 10 + (c - '0');
    }
    if (!digits || cost < bcrypt::BCrypt::kMinCost || cost > bcrypt::BCrypt::kMaxCost) {
        fail("Invalid cost \"" + *value + "\": it must be a number from " + range);
    }
    return cost;
}

// The first failed check decides the message, so the order matters: deleting with a password is
// reported before a bad mix of options.
void checkArguments(const CommandLine& line) {
    if (line.fileName.empty()) fail("You must enter the filename");
    if (line.deleteMode && !line.password.empty()) fail("Incorrect number of parameters");
    if (line.userName.empty()) fail("You must enter the username");
    if ((line.createMode && line.deleteMode) || (line.verifyMode && line.createMode) ||
        (line.verifyMode && line.deleteMode)) {
        fail("Invalid combination of options");
    }
    if (line.userArgs.size() >= 3) {
        fail("Incorrect number of parameters you should only add/edit one user at a time");
    }
}

}  // namespace

bool parseArguments(const std::vector<std::string>& args, CommandLine& out) {
    // Room for every argument at once: growing would move the short strings among them and
    // leave their bytes behind, where a password among them could not be wiped.
    out.userArgs.reserve(args.size());
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded) {
            // Returns at once, before checkArguments, so help works without a file or user name;
            // `out` may then be partly filled.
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
            if (arg == "-v" || arg == "--verify") {
                out.verifyMode = true;
                continue;
            }
            if (arg == "-C" || arg == "--cost") {
                // The next argument is taken as the value whatever it looks like, so "-C -c" fails
                // as a cost and doesn't set createMode. The extra step of `i` keeps the value from
                // becoming a positional.
                out.cost = parseCost(arg, i + 1 < args.size() ? &args[i + 1] : nullptr);
                ++i;
                continue;
            }
            // A name or password starting with "-" is therefore accepted only after "--"; an empty
            // argument passes on as a positional.
            if (!arg.empty() && arg[0] == '-') fail("Not a valid option");
        }
        addPositional(args, i, out);
    }
    checkArguments(out);
    return true;
}

// `args` must still be the list that was parsed, in the same order, because passwordArguments
// holds indexes into it. userArgs[0] is the user name and is kept.
void wipePasswords(CommandLine& line, std::vector<std::string>& args) noexcept {
    wipe(line.password);
    for (size_t i = 1; i < line.userArgs.size(); ++i) wipe(line.userArgs[i]);
    for (size_t index : line.passwordArguments) wipe(args[index]);
}

}  // namespace realmkeep
