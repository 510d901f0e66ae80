// A small program on the process frame, run by frame_test: shows what main() handed over.
//   frame_probe args A...       one line "arg <hex>" per argument
//   frame_probe roundtrip A...  also converts each argument back to the locale's codeset
//   frame_probe thp             the THP_enabled line of /proc/self/status
//   frame_probe status N        returns N
//   frame_probe wipe N A...     wipes original argument N, then prints /proc/self/cmdline (NULs
//                               as "|") and the converted arguments from A on, one a line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "zl_frame.h"
#include "zlcommon.h"

namespace {

std::string hex(const char* text) {
    if (text == nullptr) return "null";
    std::string out;
    char digits[3];
    for (const char* p = text; *p; ++p) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(*p));
        out += digits;
    }
    return out;
}

}  // namespace

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args" || mode == "roundtrip") {
        for (int i = 2; i < argc; ++i) {
            std::printf("arg %s\n", hex(argv[i]).c_str());
            if (mode != "roundtrip") continue;
            char* back = zl_UTF8ToCstr(argv[i]);
            std::printf("back %s\n", hex(back).c_str());
            std::free(back);
            std::printf("shown %s\n", hex(com::zelto::convertFromUTF8(argv[i])).c_str());
        }
        if (mode == "roundtrip") {
            std::printf("shown_euro %s\n",
                        hex(com::zelto::convertFromUTF8("\xe2\x82\xac")).c_str());
        }
        return 0;
    }
    if (mode == "thp") {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("THP_enabled:", 0) == 0) std::printf("%s\n", line.c_str());
        }
        return 0;
    }
    if (mode == "status" && argc > 2) return std::atoi(argv[2]);
    if (mode == "wipe" && argc > 2) {
        zl_wipeOriginalArgument(std::atoi(argv[2]));
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string shown((std::istreambuf_iterator<char>(cmdline)),
                          std::istreambuf_iterator<char>());
        for (char& c : shown) {
            if (c == '\0') c = '|';
        }
        std::printf("%s\n", shown.c_str());
        for (int i = 3; i < argc; ++i) std::printf("%s\n", argv[i]);
        return 0;
    }
    std::fprintf(stderr, "usage: frame_probe args|roundtrip|thp|status|wipe ...\n");
    return 64;
}
