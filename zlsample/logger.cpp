/*
 * Turns a level and a text into one timestamped line and writes it to the current log file. log()
 * filters by level and audit() does not; both end in write(), which holds the mutex while it uses
 * the descriptor. switchTo() and reopen() open the file first, without the lock, and then hand the
 * descriptor to install(), which swaps it in under the lock.
 */
#include "logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "zlcommon/control_escape.h"
#include "zlwire/log_level.h"

namespace zlsample {

using namespace com::zelto::generic_component;

namespace {

// "YYYY-MM-DDTHH:MM:SS.mmmZ". gmtime_r takes a 64-bit time_t here (the build refuses any
// other), so years past 2038 and 2106 come out right; a time it cannot convert shows as such.
std::string timestamp(WallTime now) {
    const time_t seconds = now.seconds;
    tm utc{};
    char text[64];
    size_t n =
        gmtime_r(&seconds, &utc) ? strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) : 0;
    if (n == 0) return "(time " + std::to_string(now.seconds) + ")";
    // Milliseconds are cut off, not rounded: 999999999 ns gives 999, so the field never grows to
    // four digits.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(now.nanoseconds / 1000000));
    return text;
}

void writeAll(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        // After a short write the loop goes on with the bytes still left.
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk must not stop the component; the line is lost
        done += static_cast<size_t>(n);
    }
}

}  // namespace

WallTime systemWallTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

// If the open throws, the object was never built and its destructor does not run; there is no
// descriptor to close.
Logger::Logger(const LogDir& dir, const std::string& relative, LogLevel level, WallClock clock)
    : dir_(dir),
      clock_(clock),
      relative_(relative),
      fd_(dir.openForAppend(relative)),
      level_(level) {}

Logger::~Logger() {
    if (fd_ >= 0) ::close(fd_);
}

bool Logger::enabled(LogLevel level) const {
    // Loaded once, so that both comparisons see the same threshold even if another thread changes
    // it in between.
    const LogLevel threshold = level_.load();
    return level >= threshold && threshold != LOG_LEVEL_OFF && level != LOG_LEVEL_OFF;
}

void Logger::log(LogLevel level, const std::string& text) {
    if (enabled(level)) write(level, text);
}

void Logger::audit(const std::string& text) {
    write(LOG_LEVEL_INFO, text);
}

void Logger::write(LogLevel level, const std::string& text) {
    // Built before the lock is taken, so lines of two threads can stand in the file in another
    // order than their time stamps.
    std::string line = timestamp(clock_()) + " " + com::zelto::management::logLevelName(level) +
                       " " + zl::escapeControls(text) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    // One write per line, on an O_APPEND descriptor: lines of concurrent writers never mix.
    writeAll(fd_, line);
}

LogLevel Logger::level() const {
    return level_.load();
}

void Logger::setLevel(LogLevel level) {
    level_.store(level);
}

// Takes ownership of `fd`. The old descriptor can be closed after the lock is released, because
// writers use fd_ only while they hold the lock and from then on find the new one.
void Logger::install(int fd, const std::string& relative) {
    int old = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = fd_;
        fd_ = fd;
        relative_ = relative;
    }
    ::close(old);
}

void Logger::switchTo(const std::string& relative) {
    install(dir_.openForAppend(relative), relative);
}

void Logger::reopen() {
    std::string relative;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock because a switchTo() in another thread may be assigning it.
        relative = relative_;
    }
    install(dir_.openForAppend(relative), relative);
}

std::string Logger::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dir_.shown(relative_);
}

}  // namespace zlsample
