// The sample component's logger: timestamped lines with a level, written to one file in the log
// directory. Thread-safe: the management port's worker threads change the level and the file
// while the component logs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "component_log_level.h"
#include "log_dir.h"

namespace zlsample {

using LogLevel = com::zelto::generic_component::GenericComponentLogLevel;

// A reading of the wall clock: time since 1970-01-01T00:00:00Z, leap seconds not counted.
struct WallTime {
    std::int64_t seconds;
    std::int32_t nanoseconds;  // 0 to 999999999
};
// Where the time stamps come from; the tests put a clock of their own in its place.
using WallClock = WallTime (*)();
// CLOCK_REALTIME, read with a 64-bit time_t: right past 2038 on armhf too.
WallTime systemWallTime();

class Logger {
  public:
    // Opens (appends to) the file at `relative` in `dir` (a path as LogDir::relative gives it).
    // `dir` must outlive the logger. Throws std::runtime_error naming the file when it cannot.
    // The time stamps are read from `clock`.
    Logger(const LogDir& dir, const std::string& relative, LogLevel level,
           WallClock clock = systemWallTime);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one line "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL text" when `level` passes the threshold.
    // A level of OFF never writes; a threshold of OFF writes nothing. Control characters in
    // `text` (line feeds above all) are written as visible escapes, so that text a client sent
    // can never make up a line of its own.
    void log(LogLevel level, const std::string& text);
    // Writes `text` as an INFO line whatever the threshold, OFF included, escaped as log()
    // escapes: the management port's audit trail is kept where the log is otherwise quiet.
    void audit(const std::string& text);
    LogLevel level() const;
    // Whether a line of `level` would be written: lets a caller skip building one that would not.
    bool enabled(LogLevel level) const;
    void setLevel(LogLevel level);

    // Continues in the file at `relative` (opened before the old one is closed, so a failure
    // leaves the logger as it was). Throws std::runtime_error when it cannot be opened.
    void switchTo(const std::string& relative);
    // Closes the file and opens it again by its name, as logrotate expects after renaming it;
    // opened by the same rules as a new file. A failure leaves the logger as it was.
    void reopen();
    // The absolute path of the current file.
    std::string path() const;

  private:
    void write(LogLevel level, const std::string& text);
    // Puts `fd` in place of the current file, opened for `relative`; closes the one it replaces.
    void install(int fd, const std::string& relative);

    const LogDir& dir_;
    const WallClock clock_;
    // Held only to write a line or swap descriptors, never across an open(), which may take
    // long on a slow file system: logging and level changes must not wait for it.
    mutable std::mutex mutex_;
    std::string relative_;
    int fd_ = -1;
    // Read without the lock, so that a line below the threshold (or asking for the level) never
    // waits for a slow write, switch or reopen.
    std::atomic<LogLevel> level_;
};

}  // namespace zlsample
