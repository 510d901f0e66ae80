// Test support for dates past 2038: the moments that matter, file time stamps set to them, and
// a program run with its wall clock moved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zltest {

// Seconds since 1970-01-01T00:00:00Z of the moments that break 32-bit time.
constexpr std::int64_t k2038 = 2147483648;  // 2038-01-19T03:14:08Z: past a signed 32 bits
constexpr std::int64_t k2040 = 2208988800;  // 2040-01-01T00:00:00Z
constexpr std::int64_t k2106 = 4294967296;  // 2106-02-07T06:28:16Z: past an unsigned 32 bits
constexpr std::int64_t k2200 = 7258118400;  // 2200-01-01T00:00:00Z

// Sets the access and modification times of `path` (not following a symbolic link) to
// `seconds` since the epoch. Returns an empty string when the file system now reports exactly
// that modification time; otherwise why not (the call's error, or the time it kept instead:
// some file systems stop at 2038 or 2446).
std::string stampFile(const std::string& path, std::int64_t seconds);

// The environment (RunOptions::setEnv entries) that moves the wall clock of a program started
// with it (through the emulator or not) by `seconds` once `afterMs` milliseconds of its life
// have passed; its monotonic clock stays. Preloads the build's wall_clock_shift library.
std::vector<std::string> wallClockShift(std::int64_t seconds, int afterMs = 0);

// Seconds from now (the real wall clock) to `when`.
std::int64_t secondsUntil(std::int64_t when);

}  // namespace zltest
