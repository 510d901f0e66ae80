/*
 * Reads memory use, host name, user and working directory from the operating system, caching
 * nothing. Failures never throw: they give zeros, an empty string or the numeric uid.
 */
#include "process_info.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace zlsample {

namespace {

// Value in MB of a "Name:   1234 kB" line, or -1 when `line` is not that field.
double fieldMb(const std::string& line, const std::string& name) {
    // Comparing the colon too keeps a longer field name with the same beginning from matching.
    if (line.compare(0, name.size() + 1, name + ":") != 0) return -1;
    std::istringstream in(line.substr(name.size() + 1));
    double kb = 0;
    if (!(in >> kb)) return -1;
    return kb / 1024.0;
}

}  // namespace

MemoryUse parseProcStatus(const std::string& status) {
    MemoryUse use;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        double mb = fieldMb(line, "VmSize");
        // A negative result means another field, so a field absent from the text stays 0.
        if (mb >= 0) use.virtualMb = mb;
        mb = fieldMb(line, "VmRSS");
        if (mb >= 0) use.physicalMb = mb;
    }
    return use;
}

MemoryUse readMemoryUse() {
    std::ifstream in("/proc/self/status");
    std::ostringstream text;
    text << in.rdbuf();
    return parseProcStatus(text.str());
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back because a truncated name may come without a terminator.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string userName() {
    uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` null means that the uid has no entry.
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

std::string currentDirectory() {
    char dir[PATH_MAX];
    return getcwd(dir, sizeof dir) ? dir : "";
}

}  // namespace zlsample
