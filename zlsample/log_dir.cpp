#include "log_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zlsample {

namespace {

bool realPath(const std::string& path, std::string& out) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return false;
    out = buf;
    return true;
}

}  // namespace

LogDir::LogDir(const std::string& dir) {
    struct stat st {};
    if (!realPath(dir, real_) || ::stat(real_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("log directory " + dir + " is not a usable directory");
}

bool LogDir::inside(const std::string& resolved) const {
    if (resolved == real_) return true;
    std::string prefix = real_ == "/" ? real_ : real_ + "/";
    return resolved.compare(0, prefix.size(), prefix) == 0;
}

std::string LogDir::resolve(const std::string& requested) const {
    auto refuse = [&](const std::string& why) -> std::runtime_error {
        return std::runtime_error("refused log file " + requested + ": " + why);
    };
    if (requested.empty()) throw refuse("empty path");
    std::string full = requested[0] == '/' ? requested : real_ + "/" + requested;
    std::string::size_type slash = full.find_last_of('/');
    std::string parent = full.substr(0, slash == 0 ? 1 : slash);
    std::string name = full.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") throw refuse("not a file name");

    std::string realParent;
    if (!realPath(parent, realParent)) throw refuse(std::string("directory: ") + strerror(errno));
    if (!inside(realParent)) throw refuse("outside the log directory " + real_);
    std::string candidate = (realParent == "/" ? "" : realParent) + "/" + name;

    // An existing entry may be a symbolic link: what counts is where it leads.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) {
        std::string target;
        if (!realPath(candidate, target)) throw refuse("dangling symbolic link");
        if (!inside(target)) throw refuse("outside the log directory " + real_);
        if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw refuse("not a regular file");
        return target;
    }
    return candidate;
}

}  // namespace zlsample
