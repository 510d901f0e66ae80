// realmkeep: adds, changes or deletes a user of the HTTP server's authentication file, or checks
// a user's password against it.
#include <signal.h>

#include "file_system.h"
#include "run_tool.h"
#include "zl_frame.h"

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    // A file size limit must fail a write (which is then reported) instead of killing the
    // process with the new file half written.
    signal(SIGXFSZ, SIG_IGN);
    return realmkeep::runTool(argc, argv, realmkeep::systemFileSystem());
}
