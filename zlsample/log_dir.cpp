#include "log_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zlsample {

namespace {

bool realPath(const std::string& path, std::string& out) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return false;
    out = buf;
    return true;
}

// Empty names are kept: "a//b" gives "a", "", "b" and "sub/" gives "sub", "". Even "" gives one
// empty name, so callers may use back() without a check.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// What a name on the way to the log file must be.
enum class Wanted { kDirectory, kRegularFile };

// Why `name` in the directory `dirFd` could not be opened as the `wanted` kind of file.
std::string whyNot(int dirFd, const std::string& name, int error, Wanted wanted) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
        if (wanted == Wanted::kDirectory && !S_ISDIR(st.st_mode))
            return name + " is not a directory";
        if (wanted == Wanted::kRegularFile &&
            (error == ENXIO || error == ENOTDIR || error == EISDIR || error == ELOOP)) {
            return name + " is not a regular file";
        }
    }
    return name + ": " + strerror(error);
}

}  // namespace

LogDir::LogDir(const std::string& dir) {
    auto unusable = [&](int error) {
        return std::runtime_error("log directory " + dir +
                                  " is not a usable directory: " + strerror(error));
    };
    if (!realPath(dir, real_)) throw unusable(errno);
    fd_ = ::open(real_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw unusable(errno);
    struct stat st {};
    const int error = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
        ::close(fd_);
        throw unusable(error);
    }
}

LogDir::~LogDir() {
    ::close(fd_);
}

std::string LogDir::relative(const std::string& requested) const {
    auto refuse = [&](const std::string& why) -> std::runtime_error {
        return std::runtime_error("refused log file " + requested + ": " + why);
    };
    if (requested.empty()) throw refuse("empty path");
    std::string rest = requested;
    if (requested[0] == '/') {
        // An absolute path counts only when it starts with the log directory's own path.
        std::string prefix = real_ == "/" ? real_ : real_ + "/";
        // The slash ending the prefix keeps siblings out: with /logs as the directory, /logsx/a
        // does not match. The comparison is with the resolved path, so an absolute path leading
        // here through a link is refused.
        if (requested.compare(0, prefix.size(), prefix) != 0) {
            throw refuse("outside the log directory " + real_);
        }
        rest = requested.substr(prefix.size());
    }
    std::vector<std::string> names = splitPath(rest);
    const std::string& last = names.back();
    // Checked before resolving, or "a/b/.." would pass as "a". It also means the last name is
    // pushed and never popped, so the result cannot be empty.
    if (last.empty() || last == "." || last == "..") throw refuse("not a file name");
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // In "sub/../../x" the first ".." removes "sub" and the second finds nothing left to
            // remove.
            if (kept.empty()) throw refuse("outside the log directory " + real_);
            kept.pop_back();
            continue;
        }
        kept.push_back(name);
    }
    std::string joined;
    for (const std::string& name : kept) joined += (joined.empty() ? "" : "/") + name;
    return joined;
}

int LogDir::openForAppend(const std::string& relative) const {
    auto refuse = [&](const std::string& why) -> std::runtime_error {
        return std::runtime_error("cannot open log file " + shown(relative) + ": " + why);
    };
    std::vector<std::string> names = splitPath(relative);
    Fd dir(-1);
    int at = fd_;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        int next = ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throw refuse(whyNot(at, names[i], errno, Wanted::kDirectory));
        struct stat st {};
        bool isDir = ::fstat(next, &st) == 0 && S_ISDIR(st.st_mode);
        dir.reset(next);
        if (!isDir) throw refuse(names[i] + " is not a directory");
        at = next;
    }
    // O_NONBLOCK: opening a FIFO without a reader fails at once instead of waiting for one, and
    // one with a reader is refused below; neither a FIFO nor a device can hold the caller.
    Fd file(::openat(at, names.back().c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0640));
    if (file.get() < 0) throw refuse(whyNot(at, names.back(), errno, Wanted::kRegularFile));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw refuse(strerror(errno));
    if (!S_ISREG(st.st_mode)) throw refuse(names.back() + " is not a regular file");
    // Writes to a regular file never wait anyway; the flag is cleared so that none is refused.
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.release();
}

std::string LogDir::shown(const std::string& relative) const {
    // With the root as log directory this gives "/x" rather than "//x".
    return (real_ == "/" ? "" : real_) + "/" + relative;
}

}  // namespace zlsample
