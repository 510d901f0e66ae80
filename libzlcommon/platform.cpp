// Time, sleep, exit, numbers and path names.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "zlcommon.h"

namespace com {
namespace zelto {
namespace {

const unsigned long long kNanosPerMilli = 1000000ULL;

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

unsigned long long Platform::sysTime() {
    timespec now = monotonicNow();
    return static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(now.tv_nsec) / kNanosPerMilli;
}

void Thread::sleep(unsigned long long milliseconds) {
    // An absolute deadline on the monotonic clock: a signal that interrupts the wait does not
    // shorten it, and a change of the wall clock does not move it.
    timespec deadline = monotonicNow();
    const unsigned long long maxSeconds =
        static_cast<unsigned long long>(sizeof(time_t) == 4 ? INT_MAX : LLONG_MAX);
    unsigned long long seconds = milliseconds / 1000;
    if (seconds > maxSeconds - static_cast<unsigned long long>(deadline.tv_sec)) {
        seconds = maxSeconds - static_cast<unsigned long long>(deadline.tv_sec);
    }
    deadline.tv_sec += static_cast<time_t>(seconds);
    deadline.tv_nsec += static_cast<long>((milliseconds % 1000) * kNanosPerMilli);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec += 1;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

long long Platform::char8ToInt64(const char* text, const char** end, bool skipBlanks) {
    const char* p = text == nullptr ? "" : text;
    if (skipBlanks) {
        while (isBlank(*p)) ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') {
        if (end != nullptr) *end = text;
        return 0;
    }
    // Accumulate as a negative number: its range holds LLONG_MIN as well.
    long long value = 0;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (saturated) continue;
        if (value < (LLONG_MIN + digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (end != nullptr) *end = p;
    if (saturated) return negative ? LLONG_MIN : LLONG_MAX;
    if (!negative) return value == LLONG_MIN ? LLONG_MAX : -value;
    return value;
}

void Platform::doExit(int status, unsigned long long) {
    _exit(status);
}

std::string Platform::dirname(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;  // trailing slashes
    if (end == 0) return path.empty() ? "." : "/";
    while (end > 0 && path[end - 1] != '/') --end;  // the last component
    if (end == 0) return ".";
    while (end > 0 && path[end - 1] == '/') --end;  // the slashes before it
    if (end == 0) return "/";
    return path.substr(0, end);
}

}  // namespace zelto
}  // namespace com
