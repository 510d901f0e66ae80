// realmkeep: adds, changes or deletes a user of the HTTP server's authentication file.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "realm_keep.h"
#include "zl_frame.h"

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    // A file size limit must fail a write (which is then reported) instead of killing the
    // process with the new file half written.
    signal(SIGXFSZ, SIG_IGN);
    try {
        std::vector<std::string> args(argv, argv + argc);
        realmkeep::CommandLine line;
        if (!realmkeep::parseArguments(args, line)) {
            RealmKeep::usage();
            return 0;
        }
        RealmKeep keep(line.fileName, line.deleteMode, line.createMode, line.userArgs);
        keep.run();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "An error occurred processing authentication file: %s\n", e.what());
        RealmKeep::usage();
        return 1;
    }
}
