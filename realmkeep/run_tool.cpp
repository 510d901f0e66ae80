#include "run_tool.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "password_check.h"
#include "realm_keep.h"
#include "wipe.h"
#include "zl_frame.h"

namespace {

// The exit status of a check whose password does not match, or whose user is absent.
constexpr int kNoMatch = 3;

// Wipes the password arguments, in every copy the command line went through, once the tool
// holds its own, or when the run ends before that. The process's own argument area, which
// other users can read, goes first: as soon as the command line is read.
class ArgumentWiper {
  public:
    ArgumentWiper(char** argv, std::vector<std::string>& args, realmkeep::CommandLine& line)
        : argv_(argv), args_(args), line_(line) {}
    ~ArgumentWiper() { wipeNow(); }
    ArgumentWiper(const ArgumentWiper&) = delete;
    ArgumentWiper& operator=(const ArgumentWiper&) = delete;

    // The arguments as the process received them, shown in /proc/PID/cmdline.
    void wipeOriginals() noexcept {
        for (size_t index : line_.passwordArguments) {
            zl_wipeOriginalArgument(static_cast<int>(index));
        }
    }

    void wipeNow() noexcept {
        wipeOriginals();
        // argv holds main's converted copies, which live until the process ends.
        for (size_t index : line_.passwordArguments) {
            realmkeep::wipe(argv_[index], std::strlen(argv_[index]));
        }
        realmkeep::wipePasswords(line_, args_);
    }

  private:
    char** argv_;
    std::vector<std::string>& args_;
    realmkeep::CommandLine& line_;
};

int verify(realmkeep::CommandLine& line, ArgumentWiper& wiper, realmkeep::FileSystem& fs) {
    const std::string& user = line.userArgs[0];
    std::string password;
    if (line.userArgs.size() > 1) password = line.userArgs[1];
    wiper.wipeNow();
    switch (realmkeep::checkPassword(line.fileName, user, password, fs)) {
        case realmkeep::CheckResult::kMatch:
            std::printf("Password for user %s correct\n", user.c_str());
            return 0;
        case realmkeep::CheckResult::kMismatch:
            std::fprintf(stderr, "Password for user %s does not match\n", user.c_str());
            return kNoMatch;
        case realmkeep::CheckResult::kNoSuchUser:
            break;
    }
    std::fprintf(stderr, "User %s not found in %s\n", user.c_str(), line.fileName.c_str());
    return kNoMatch;
}

}  // namespace

namespace realmkeep {

int runTool(int argc, char** argv, FileSystem& fs) {
    try {
        std::vector<std::string> args(argv, argv + argc);
        realmkeep::CommandLine line;
        ArgumentWiper wiper(argv, args, line);
        const bool proceed = realmkeep::parseArguments(args, line);
        wiper.wipeOriginals();
        if (!proceed) {
            RealmKeep::usage();
            return 0;
        }
        if (line.verifyMode) return verify(line, wiper, fs);
        RealmKeep keep(line.fileName, line.deleteMode, line.createMode, line.userArgs, line.cost,
                       fs);
        wiper.wipeNow();
        keep.run();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "An error occurred processing authentication file: %s\n", e.what());
        RealmKeep::usage();
        return 1;
    }
}

}  // namespace realmkeep
