// Deadlines as the waits use them: the first wait for an answer takes the whole limit without
// reading the clock again, and that must be what the clock would have said.
#include "deadline.h"

#include <gtest/gtest.h>

namespace com {
namespace zelto {
namespace management {
namespace {

TEST(Deadline, AWholeFreshLimitIsWhatTheClockGives) {
    for (const int64_t ms : {int64_t{1}, int64_t{250}, int64_t{30000}, int64_t{1} << 40}) {
        const Deadline d = Deadline::after(ms);
        const int whole = d.pollTimeoutWhole();
        const int fromClock = d.pollTimeout();
        // Made a moment ago: the clock gives the same whole milliseconds, or less once a
        // millisecond has passed; never more, or the first wait would end early.
        EXPECT_GE(whole, fromClock) << ms;
        EXPECT_EQ(whole, ms < (1 << 30) ? ms : (1 << 30)) << ms;
        EXPECT_EQ(d.limitMs(), ms);
    }
    EXPECT_EQ(Deadline::after(0).pollTimeoutWhole(), -1);
    EXPECT_EQ(Deadline::never().pollTimeoutWhole(), Deadline::never().pollTimeout());
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
