#include "time_limit.h"

#include <atomic>

#include "zlclient.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// Set by the caller's thread before it connects; atomic so that a reader on another thread sees
// either no limit or the whole one.
std::atomic<int64_t> endNs{0};  // steady clock, since its epoch; 0: no limit
std::atomic<int64_t> limitMs{0};

}  // namespace

Deadline overallDeadline() {
    const int64_t end = endNs.load();
    if (end == 0) return Deadline::never();
    return Deadline::at(Deadline::Clock::time_point(std::chrono::nanoseconds(end)), limitMs.load());
}

std::string overallTimeoutText() {
    return "timed out: the overall time limit of " + secondsText(limitMs.load()) + " has passed";
}

}  // namespace management

namespace generic_component {

void setOverallTimeLimit(uint64_t milliseconds) {
    using namespace std::chrono;
    if (milliseconds == 0) {
        management::endNs.store(0);
        return;
    }
    // Far beyond any run, yet within the clock's range: a longer limit is no limit in practice.
    constexpr uint64_t kMaxMs = uint64_t{1} << 42;
    const uint64_t ms = milliseconds < kMaxMs ? milliseconds : kMaxMs;
    const auto end = management::Deadline::Clock::now() + std::chrono::milliseconds(ms);
    management::limitMs.store(static_cast<int64_t>(ms));
    management::endNs.store(duration_cast<nanoseconds>(end.time_since_epoch()).count());
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
