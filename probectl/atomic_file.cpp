#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zlcommon/descriptor.h"

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fail(std::string* problem, const std::string& what) {
    *problem = what + ": " + std::strerror(errno);
    return false;
}

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, std::string* problem) {
    const std::string folder = folderOf(path);
    // A leading dot and no ".prom" ending: node_exporter's textfile collector reads only
    // "*.prom" files, so it never sees the half-written one.
    std::string name = folder + "/." + nameOf(path) + ".XXXXXX";
    std::vector<char> temporary(name.begin(), name.end());
    temporary.push_back('\0');
    zl::Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return fail(problem, "cannot create a temporary file in " + folder);
    name = temporary.data();
    auto cleanUp = [&](const std::string& what) {
        const int error = errno;
        fd.reset();
        ::unlink(name.c_str());
        errno = error;
        return fail(problem, what);
    };
    if (::fchmod(fd.get(), creationMode()) != 0) return cleanUp("cannot set the mode of " + name);
    if (!writeAll(fd.get(), content)) return cleanUp("cannot write " + name);
    if (::fsync(fd.get()) != 0) return cleanUp("cannot sync " + name);
    if (fd.close() != 0) return cleanUp("cannot close " + name);
    if (::rename(name.c_str(), path.c_str()) != 0) {
        return cleanUp("cannot rename " + name + " to " + path);
    }
    // The rename itself lasts once the folder is synced.
    zl::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return fail(problem, "cannot sync " + folder);
    return true;
}
