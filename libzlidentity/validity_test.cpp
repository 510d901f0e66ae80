#include "zlidentity/validity.h"

#include <gtest/gtest.h>

#include <string>

namespace com {
namespace zelto {
namespace management {
namespace {

// The seconds were computed apart from this code, with Python's calendar.timegm.
TEST(UtcTime, FormatsAndParsesAcross2038And2106And2200) {
    const struct {
        uint64_t seconds;
        std::string text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {951825600, "2000-02-29T12:00:00Z"},
        {1798761600, "2027-01-01T00:00:00Z"}, {2147483647, "2038-01-19T03:14:07Z"},
        {2147483648, "2038-01-19T03:14:08Z"}, {2208988800, "2040-01-01T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
        {4294967295, "2106-02-07T06:28:15Z"}, {4294967296, "2106-02-07T06:28:16Z"},
        {7258118400, "2200-01-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatUtcTime(c.seconds), c.text);
        uint64_t parsed = 1;
        EXPECT_TRUE(parseUtcTime(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.seconds) << c.text;
    }
    EXPECT_EQ(formatUtcTime(253402300800), "253402300800 s after 1970-01-01T00:00:00Z");
    EXPECT_EQ(formatUtcTime(UINT64_MAX), "18446744073709551615 s after 1970-01-01T00:00:00Z");
    uint64_t day = 0;
    EXPECT_TRUE(parseUtcTime("2106-02-07", day));
    EXPECT_EQ(day, 4294944000u);
}

TEST(UtcTime, RefusesWhatIsNoTime) {
    uint64_t seconds = 0;
    for (const std::string bad :
         {"", "2027-1-01", "1969-12-31", "2027-02-29", "2100-02-29", "2027-13-01", "2027-00-10",
          "2027-01-01T24:00:00Z", "2027-01-01T23:59:60Z", "2027-01-01T00:00:00",
          "2027-01-01 00:00:00Z", "+2027-01-01", "2027-01-32"}) {
        EXPECT_FALSE(parseUtcTime(bad, seconds)) << bad;
    }
    EXPECT_TRUE(parseUtcTime("2028-02-29", seconds));
}

Certificate validFromTo(uint64_t after, uint64_t before) {
    Certificate c;
    c.validAfter = after;
    c.validBefore = before;
    return c;
}

const uint64_t kFloor = kReleaseTimeFloor;  // 2027-01-01
const uint64_t kFeb2027 = 1801440000;       // 2027-02-01T00:00:00Z
const uint64_t kMar2027 = 1803859200;       // 2027-03-01T00:00:00Z
const uint64_t k1970 = 0;
const uint64_t k2040 = 2208988800;
const uint64_t k2106 = 4294967296;

TEST(Validity, ClockAtOrAfterTheFloorChecksBothEndsWithFiveMinutesOfAllowance) {
    const Certificate feb = validFromTo(kFeb2027, kMar2027);
    EXPECT_TRUE(checkValidity(feb, kFeb2027, kFloor).valid);
    EXPECT_TRUE(checkValidity(feb, kFeb2027 - 300, kFloor).valid);
    EXPECT_TRUE(checkValidity(feb, kMar2027 - 1, kFloor).valid);
    EXPECT_EQ(checkValidity(feb, kFeb2027 - 301, kFloor).refusal,
              "the certificate is not valid before 2027-02-01T00:00:00Z and the clock here reads "
              "2027-01-31T23:54:59Z: wait, or set the clock right if it is wrong");
    EXPECT_EQ(checkValidity(feb, kMar2027, kFloor).refusal,
              "the certificate expired at 2027-03-01T00:00:00Z and the clock here reads "
              "2027-03-01T00:00:00Z: renew the certificate, or set the clock right if it is "
              "wrong");
    // A clock far ahead makes every dated certificate look expired, naming the clock.
    EXPECT_EQ(checkValidity(feb, k2040, kFloor).refusal,
              "the certificate expired at 2027-03-01T00:00:00Z and the clock here reads "
              "2040-01-01T00:00:00Z: renew the certificate, or set the clock right if it is "
              "wrong");
    EXPECT_FALSE(checkValidity(feb, k2106, kFloor).valid);
    EXPECT_FALSE(checkValidity(feb, UINT64_MAX, kFloor).valid);
    // One that never expires is valid whatever the clock reads after its start.
    const Certificate forever = validFromTo(kFeb2027, kNoExpiry);
    EXPECT_TRUE(checkValidity(forever, k2040, kFloor).valid);
    EXPECT_TRUE(checkValidity(forever, k2106, kFloor).valid);
    EXPECT_TRUE(checkValidity(validFromTo(0, 1), 0, 0).valid);  // validAfter below the allowance
}

TEST(Validity, ClockBeforeTheFloorUsesTheFloorForExpiryOnly) {
    const Certificate feb = validFromTo(kFeb2027, kMar2027);
    // 1970 after a power loss: not refused as not yet valid, and not expired at the floor.
    EXPECT_TRUE(checkValidity(feb, k1970, kFloor).valid);
    EXPECT_TRUE(checkValidity(feb, kFloor - 1, kFloor).valid);
    // A floor raised by a revocation list issued in March: February's certificate is expired
    // even to a clock that reads 1970.
    EXPECT_EQ(checkValidity(feb, k1970, kMar2027).refusal,
              "the certificate expired at 2027-03-01T00:00:00Z, before 2027-03-01T00:00:00Z, the "
              "earliest the time can be (the clock here reads 1970-01-01T00:00:00Z, which cannot "
              "be right): renew the certificate, and set the clock right");
    EXPECT_TRUE(checkValidity(feb, k1970, kMar2027 - 1).valid);
    // The floor itself is past: a clock at 2040 is not before a floor of 2027.
    EXPECT_FALSE(checkValidity(feb, k2040, kFloor).valid);
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
