// The sample component's logger: timestamped lines with a level, written to one file in the log
// directory. Thread-safe: the management port's worker threads change the level and the file
// while the component logs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "zlclient.h"

namespace zlsample {

using LogLevel = com::zelto::generic_component::GenericComponentLogLevel;

class Logger {
  public:
    // Opens (appends to) `path`, which must not be a symbolic link (callers pass resolved
    // paths: a link planted after the check is not followed). Throws std::runtime_error naming the
    // file when it cannot.
    Logger(const std::string& path, LogLevel level);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes one line "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL text" when `level` passes the threshold.
    // A level of OFF never writes; a threshold of OFF writes nothing.
    void log(LogLevel level, const std::string& text);
    LogLevel level() const;
    void setLevel(LogLevel level);

    // Continues in the file at `path` (opened before the old one is closed, so a failure
    // leaves the logger as it was). Throws std::runtime_error when it cannot be opened.
    void switchTo(const std::string& path);
    // Closes the file and opens it again by its name, as logrotate expects after renaming it.
    void reopen();
    std::string path() const;

  private:
    static int openLogFile(const std::string& path);

    mutable std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    // Read without the lock, so that a line below the threshold (or asking for the level) never
    // waits for a slow write, switch or reopen.
    std::atomic<LogLevel> level_;
};

}  // namespace zlsample
