#include "file_location.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "messages.h"

namespace realmkeep {
namespace {

// Symbolic links followed before giving up, as the kernel does for a path.
constexpr int kMaxLinkHops = 40;

std::string userName(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return std::string(found->pw_name) + " (" + number + ")";
    }
    return number;
}

// The names of `path` in order, without empty ones (from "//" or a final "/").
void splitPath(const std::string& path, std::deque<std::string>& names, bool atFront) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (atFront) {
        names.insert(names.begin(), parts.begin(), parts.end());
    } else {
        names.insert(names.end(), parts.begin(), parts.end());
    }
}

// The target of the symbolic link `linkFd` (opened with O_PATH | O_NOFOLLOW); empty on error.
std::string linkTarget(int linkFd, const struct stat& st) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = readlinkat(linkFd, "", target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::string();
    return std::string(target.data(), static_cast<size_t>(n));
}

}  // namespace

bool trustedOwner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

bool onlyTrustedMayChange(int dirFd) {
    struct stat folder;
    if (fstat(dirFd, &folder) != 0) return false;
    return trustedOwner(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void refuseLink(const std::string& link, uid_t owner, const char* why) {
    fail("refusing to follow the symbolic link " + link + " owned by " + userName(owner) + ": " +
         why);
}

int locateFile(FileSystem& fs, const char* path, FileLocation& found) {
    std::deque<std::string> names;
    splitPath(path, names, false);
    const bool absolute = path[0] == '/';
    zl::Descriptor dir(
        fs.openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!dir.valid()) return errno;
    // The path walked so far, as the messages show it.
    std::string shown = absolute ? "/" : "";
    std::string name = ".";
    int hops = 0;
    while (!names.empty()) {
        name = names.front();
        names.pop_front();
        zl::Descriptor next(fs.openAt(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!next.valid()) {
            // A missing file is where a new one will go.
            if (errno == ENOENT && names.empty()) break;
            return errno;
        }
        struct stat st;
        if (fstat(next.get(), &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return ELOOP;
            // Another user's link in a folder that others may change may have been put there
            // to lead this run to a file of their choosing.
            if (!trustedOwner(st.st_uid) && !onlyTrustedMayChange(dir.get())) {
                refuseLink(shown + name, st.st_uid, "others may write the folder that holds it");
            }
            const std::string target = linkTarget(next.get(), st);
            if (target.empty()) return ENOENT;
            splitPath(target, names, true);
            if (target[0] == '/') {
                dir.reset(fs.openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
                if (!dir.valid()) return errno;
                shown = "/";
            }
            name = ".";
            continue;
        }
        if (names.empty()) break;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        dir = std::move(next);
        shown += name + "/";
    }
    found.dir = std::move(dir);
    found.name = name;
    return 0;
}

}  // namespace realmkeep
