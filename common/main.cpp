// The entry point shared by both programs: prepares the process, converts the command line to
// UTF-8 and hands over to the program's zl_main.
#include <errno.h>
#include <string.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "zl_frame.h"
#include "zlcommon.h"

namespace {
// The converted vector lives as long as the process and is never freed; holding it here keeps it
// reachable for leak checkers.
char** volatile convertedArguments = nullptr;

// The vector the process was started with, whose strings lie in the argument area the kernel
// shows in /proc/PID/cmdline.
char** originalArguments = nullptr;
int originalCount = 0;
}  // namespace

void zl_wipeOriginalArgument(int index) noexcept {
    if (index < 0 || index >= originalCount || originalArguments[index] == nullptr) return;
    explicit_bzero(originalArguments[index], strlen(originalArguments[index]));
}

int main(int argc, char** argv) {
    originalArguments = argv;
    originalCount = argc;
    if (std::getenv("ZL_DISABLE_THP") != nullptr) {
        int rc = prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
        if (rc != 0) {
            int error = errno;
            std::fprintf(stderr, "Disabling Transparent Huge Pages Failed %d errno %d\n", rc,
                         error);
        }
    }
    auto* converted =
        static_cast<char**>(std::malloc((static_cast<size_t>(argc) + 1) * sizeof(char*)));
    convertedArguments = converted;
    // The allocator has already reported the failure; there is nothing to run the tool with.
    if (converted == nullptr) return 1;
    converted[argc] = nullptr;
    for (int i = 0; i < argc; ++i) {
        converted[i] = zl_CstrToUTF8(argv[i]);
        if (converted[i] == nullptr) {
            std::fputs("Invalid characters for this locale on command line... exiting\n", stderr);
            return 1;
        }
    }
    return zl_main(argc, converted);
}
