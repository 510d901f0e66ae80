/*
 * Gives tests dates beyond the 32-bit limits: it stamps files with them and builds the environment
 * that preloads a clock-shifting library into a program. The test's own clock and environment stay
 * as they are, since wallClockShift() only returns strings for RunOptions::setEnv.
 */
#include "late_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "process.h"

namespace zltest {

std::string stampFile(const std::string& path, std::int64_t seconds) {
    timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_sec = static_cast<time_t>(seconds);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return "cannot stamp " + path + ": " + std::strerror(errno);
    }
    // utimensat can succeed and the file system still keep another time, so the stamp is read
    // back; lstat looks at a link itself, as the flag above does.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "cannot stat " + path + ": " + std::strerror(errno);
    if (static_cast<std::int64_t>(st.st_mtim.tv_sec) != seconds) {
        return "the file system keeps " + std::to_string(st.st_mtim.tv_sec) + " for " +
               std::to_string(seconds);
    }
    return "";
}

std::vector<std::string> wallClockShift(std::int64_t seconds, int afterMs) {
    const std::string library = programPath("testsupport/libwall_clock_shift.so");
    return {
        // qemu-arm hands QEMU_SET_ENV to the program it runs, not to itself.
        underEmulator() ? "QEMU_SET_ENV=LD_PRELOAD=" + library : "LD_PRELOAD=" + library,
        "ZL_WALL_SHIFT_SECONDS=" + std::to_string(seconds),
        "ZL_WALL_SHIFT_AFTER_MS=" + std::to_string(afterMs),
        // A sanitizer build's runtime must come first; the preloaded library takes its place.
        "ASAN_OPTIONS=verify_asan_link_order=0",
    };
}

std::int64_t secondsUntil(std::int64_t when) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds, negative once `when` has passed: at 12.9, the answer for 20 is 8.
    return when - static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace zltest
