// probectl's waits and time limits follow the monotonic clock: the wall clock jumping a year
// forward or back in the middle of a wait (an operator or NTP setting it, a device whose clock
// starts at 1970) neither ends the wait early nor stretches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "closed_port.h"
#include "late_time.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kYear = 365 * 24 * 3600;

TEST(WallClockJump, WaitsAndTimeLimitsKeepTheirLength) {
    const zltest::ClosedPort closed;
    const std::string down = closed.text();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, errStart;
        long long fewestMs;
    } cases[] = {
        {{"-p", down, "-v", "-W", "2", "-N"},
         1,
         "Waiting 2s for remote component to start...\nprobectl done\n",
         "Failed to connect to remote component: ",
         2000},
        {{"-p", down, "-w", "--timeout", "1.5", "-N"},
         2,
         "",
         "Failed to connect to remote component: timed out: the overall time limit of 1.5 s has "
         "passed\n",
         1500},
    };
    for (const auto& c : cases) {
        for (std::int64_t jump : {kYear, -kYear}) {
            SCOPED_TRACE(c.args[3] + " with a jump of " + std::to_string(jump) + " s");
            zltest::RunOptions options;
            options.setEnv = zltest::wallClockShift(jump, 500);
            options.setEnv.push_back("LC_ALL=C");
            const auto started = Clock::now();
            zltest::Result r =
                zltest::run(zltest::programPath("probectl/probectl"), c.args, options);
            const long long ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count();
            EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
            EXPECT_GE(ms, c.fewestMs);
            EXPECT_LT(ms, c.fewestMs + 13000);
        }
    }
}

}  // namespace
