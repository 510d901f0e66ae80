// zlkey: the fleet authority's tool, beside probectl as ssh-keygen stands beside ssh. Makes an
// authority, signs client and component keys, shows certificates, makes and shows revocation
// lists. zl_main is the whole run: parse, run the one command, map the result to the status.
#include <ctime>
#include <iostream>
#include <string>

#include "build_info.h"
#include "commands.h"
#include "options.h"
#include "zl_frame.h"

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    zlkey::Options options;
    std::string problem;
    if (!zlkey::parseArguments(argc, argv, options, problem)) {
        std::cerr << "zlkey: " << problem << "\n" << zlkey::usage();
        return 2;
    }
    if (options.command == zlkey::Command::kHelp) {
        std::cout << zlkey::usage();
        return 0;
    }
    if (options.command == zlkey::Command::kVersion) {
        std::cout << "zlkey v" << ZL_VERSION << " (build " << ZL_BUILD_ID << " on "
                  << ZL_BUILD_PLATFORM << ")\n";
        return 0;
    }
    // 64-bit whatever the target: time_t is 64 bits in every object of this build.
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    const int status = zlkey::runCommand(options, now, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
