// Whether a certificate is valid now, on a device whose clock may be wrong (docs/keys.md,
// "Time on devices"), and the UTC times of the messages. Pure: the clock reading and the floor
// are the caller's, so that tests can set the clock to 1970, 2038 or 2106.
#pragma once

#include <cstdint>
#include <string>

#include "zlidentity/certificate.h"

namespace com {
namespace zelto {
namespace management {

// The earliest the real time can be, as this program knows it: its release date,
// 2027-01-01T00:00:00Z. A clock that reads earlier is known to be wrong (a device back from a
// power loss at 1970). A constant of the code rather than the build's date, so that two builds
// of one commit behave alike.
constexpr uint64_t kReleaseTimeFloor = 1798761600;
// How far a certificate's validAfter may lie ahead of a clock that is slightly behind.
constexpr uint64_t kClockAllowanceSeconds = 300;
// The last second written as a date; later ones are written as a number of seconds.
constexpr uint64_t kLastFormattedSecond = 253402300799;  // 9999-12-31T23:59:59Z

struct ValidityVerdict {
    bool valid = false;
    std::string refusal;  // why not, with the times, when !valid: "the certificate expired at ..."
    // The refusal without its subject ("expired at ..."), for a text that names the certificate
    // itself ("the client's certificate ...", "it ...").
    std::string reason() const;
};

// `now`: the clock's reading; `floor`: the later of kReleaseTimeFloor and the issuedAt of every
// revocation list in force. At or after the floor, valid when validAfter - 300 <= now <
// validBefore. Before it (the clock is known wrong), the floor stands in for now for expiry and
// nothing is refused as not yet valid.
ValidityVerdict checkValidity(const Certificate& certificate, uint64_t now, uint64_t floor);

// The system's wall clock in seconds since 1970-01-01T00:00:00Z (0 for a clock before it): the
// `now` a program judges certificates by.
uint64_t wallClockSeconds();

// "YYYY-MM-DDTHH:MM:SSZ"; after kLastFormattedSecond "<seconds> s after 1970-01-01T00:00:00Z".
std::string formatUtcTime(uint64_t seconds);
// "YYYY-MM-DD" (midnight) or "YYYY-MM-DDTHH:MM:SSZ", years 1970 to 9999; false for anything
// else (a day the month has not, a leap second).
bool parseUtcTime(const std::string& text, uint64_t& seconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and back: 64-bit throughout, whatever
// the width of time_t.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace management
}  // namespace zelto
}  // namespace com
