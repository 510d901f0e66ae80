// A point in time by which a wait must end, or none. Built on the monotonic clock so that a
// change of the wall clock neither cuts a wait short nor stretches it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace com {
namespace zelto {
namespace management {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // No limit.
    static Deadline never() { return Deadline(); }
    // `milliseconds` from now; 0 means no limit.
    static Deadline after(int64_t milliseconds) {
        Deadline d;
        if (milliseconds > 0) {
            d.limited_ = true;
            d.limitMs_ = milliseconds;
            d.end_ = Clock::now() + std::chrono::milliseconds(milliseconds);
        }
        return d;
    }
    // At `end`, a limit `limitMs` long as the caller counts it (for messages).
    static Deadline at(Clock::time_point end, int64_t limitMs) {
        Deadline d;
        d.limited_ = true;
        d.limitMs_ = limitMs;
        d.end_ = end;
        return d;
    }
    // The earlier of the two.
    static Deadline earlier(const Deadline& a, const Deadline& b) {
        if (!a.limited_) return b;
        if (!b.limited_) return a;
        return a.end_ <= b.end_ ? a : b;
    }

    bool limited() const { return limited_; }
    // True when this one ends first: it is limited, and `other` is not or ends later.
    bool before(const Deadline& other) const {
        return limited_ && (!other.limited_ || end_ < other.end_);
    }
    // The length of the limit as it was set, for messages.
    int64_t limitMs() const { return limitMs_; }
    bool expired() const { return limited_ && Clock::now() >= end_; }
    // The timeout argument for poll(): -1 without a limit, else the milliseconds left
    // (rounded up, so that poll does not return just before the deadline and spin).
    int pollTimeout() const {
        if (!limited_) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now());
        if (left.count() <= 0) return 0;
        const int64_t ms = (left.count() + 999) / 1000;
        return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }

    // pollTimeout() of a deadline just made: its whole length, without reading the clock.
    int pollTimeoutWhole() const {
        if (!limited_) return -1;
        return static_cast<int>(std::min<int64_t>(limitMs_, 1 << 30));
    }

  private:
    bool limited_ = false;
    int64_t limitMs_ = 0;
    Clock::time_point end_{};
};

// "30 s", "0.25 s", "1.5 s": a limit in milliseconds as an operator reads it.
inline std::string secondsText(int64_t milliseconds) {
    std::string text = std::to_string(milliseconds / 1000);
    int64_t fraction = milliseconds % 1000;
    if (fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + " s";
}

}  // namespace management
}  // namespace zelto
}  // namespace com
