/*
 * Checks the two conversions between log levels and their names against each other and at their
 * edges. Levels give upper-case names, names are read in any case, and whatever is not a level
 * maps to LOG_LEVEL_NONE or "UNKNOWN".
 */
#include <gtest/gtest.h>

#include "zlclient.h"

namespace com {
namespace zelto {
namespace generic_component {
namespace {

TEST(LogLevel, NamesRoundTripInAnyCase) {
    const struct {
        GenericComponentLogLevel level;
        const char* name;
        const char* mixed;
    } cases[] = {
        {LOG_LEVEL_TRACE, "TRACE", "trace"}, {LOG_LEVEL_DEBUG, "DEBUG", "Debug"},
        {LOG_LEVEL_INFO, "INFO", "info"},    {LOG_LEVEL_WARN, "WARN", "wArN"},
        {LOG_LEVEL_ERROR, "ERROR", "error"}, {LOG_LEVEL_FATAL, "FATAL", "Fatal"},
        {LOG_LEVEL_CRIT, "CRIT", "crit"},    {LOG_LEVEL_OFF, "OFF", "off"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(logLevelToString(c.level), c.name);
        EXPECT_EQ(stringToLogLevel(c.name), c.level);
        EXPECT_EQ(stringToLogLevel(c.mixed), c.level);
    }
}

TEST(LogLevel, UnknownNamesAndValues) {
    // A name must match as a whole: a prefix, a longer word, a trailing blank or a digit is not
    // accepted.
    for (const char* name : {"", "WARNING", "INF", "INFO ", "critical", "0"}) {
        EXPECT_EQ(stringToLogLevel(name), LOG_LEVEL_NONE) << '"' << name << '"';
    }
    EXPECT_EQ(stringToLogLevel(nullptr), LOG_LEVEL_NONE);
    EXPECT_STREQ(logLevelToString(LOG_LEVEL_NONE), "UNKNOWN");
    EXPECT_STREQ(logLevelToString(static_cast<GenericComponentLogLevel>(9)), "UNKNOWN");
}

}  // namespace
}  // namespace generic_component
}  // namespace zelto
}  // namespace com
