/*
 * Turns a file into a key string or throws with the path and the reason. One descriptor serves all
 * checks and reads, in the order type, permissions, size, content; trailing blanks come off last,
 * so a file of blanks alone is refused as empty.
 */
#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zlcommon/descriptor.h"

namespace com {
namespace zelto {
namespace management {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error("key file " + path + ": " + why);
}

}  // namespace

std::string readKeyFile(const std::string& path) {
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) fail(path, std::strerror(errno));
    // The checks look at the file really opened, so it cannot be swapped between them.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
    // Any bit for group or others refuses the file: 0640 & 077 leaves 040, 0600 & 077 leaves 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        fail(path, std::string("permissions ") + mode +
                       " are too open: group or others have access to the key (chmod 600 it)");
    }
    if (st.st_size > kMaxKeyFileBytes) {
        fail(path, "larger than " + std::to_string(kMaxKeyFileBytes) + " bytes");
    }
    std::string key;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(path, std::strerror(errno));
        }
        if (got == 0) break;
        key.append(buffer, static_cast<std::size_t>(got));
        // Counted again because the file can grow after fstat(); exactly 4096 bytes still pass.
        if (key.size() > static_cast<std::size_t>(kMaxKeyFileBytes)) {
            fail(path, "larger than " + std::to_string(kMaxKeyFileBytes) + " bytes");
        }
    }
    // Only the end is trimmed: blanks at the start or inside belong to the key.
    while (!key.empty() &&
           (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
        key.pop_back();
    }
    if (key.empty()) fail(path, "holds no key");
    return key;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
