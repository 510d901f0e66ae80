// What the component reports about its own process, read from the system at each call.
#pragma once

#include <string>

namespace zlsample {

struct MemoryUse {
    double virtualMb = 0;   // VmSize
    double physicalMb = 0;  // VmRSS
};

// From /proc/self/status; zeros when it cannot be read.
MemoryUse readMemoryUse();
// Parses the text of a /proc/<pid>/status file.
MemoryUse parseProcStatus(const std::string& status);

std::string hostName();
// The effective user's login name, or the numeric uid when it has no entry.
std::string userName();
std::string currentDirectory();

}  // namespace zlsample
