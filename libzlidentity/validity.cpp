/*
 * Converts between seconds since 1970 and UTC text, and judges whether a certificate's validity
 * period admits a given time. Both directions go through a day count: parsing checks every field
 * before it calls daysFromCivil, and formatting splits the seconds into days and the rest of the
 * day. checkValidity reads no clock itself; the caller passes the time and a floor, the earliest
 * time it can really be. Which side of the floor the time falls on decides which ends of the
 * period are checked.
 */
#include "zlidentity/validity.h"

#include <chrono>

#include <cstdio>

namespace com {
namespace zelto {
namespace management {

namespace {

bool isLeap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, since it indexes the table unchecked; parseUtcTime tests the month's
// range earlier in the same condition.
unsigned daysInMonth(int64_t year, unsigned month) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Exactly `count` decimal digits at `text[at]`.
bool digits(const std::string& text, std::size_t at, std::size_t count, unsigned& value) {
    // Text that is too short leaves `value` untouched, while a non-digit leaves it partly built,
    // so it counts only when the result is true.
    if (text.size() < at + count) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

const char kSetClock[] = "renew the certificate, or set the clock right if it is wrong";

}  // namespace

// Howard Hinnant's days_from_civil and civil_from_days, in 64-bit arithmetic.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down and keep
    // `yoe` within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // The corrections take out leap days before dividing by 365. On the last day of an era, doe
    // 146096, they give 145999 / 365 = 399; without the final term it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string formatUtcTime(uint64_t seconds) {
    // Beyond this bound the plain count is written, so the year below always fits its four digits.
    if (seconds > kLastFormattedSecond) {
        return std::to_string(seconds) + " s after 1970-01-01T00:00:00Z";
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(static_cast<int64_t>(seconds / 86400), year, month, day);
    const auto inDay = static_cast<unsigned>(seconds % 86400);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(year),
                  month, day, inDay / 3600, inDay / 60 % 60, inDay % 60);
    return text;
}

bool parseUtcTime(const std::string& text, uint64_t& seconds) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() != 10 && text.size() != 20) return false;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day)) {
        return false;
    }
    if (text.size() == 20 && (text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
                              !digits(text, 14, 2, minute) || text[16] != ':' ||
                              !digits(text, 17, 2, second) || text[19] != 'Z')) {
        return false;
    }
    // The month's range is tested before daysInMonth uses it, and a year from 1970 on keeps the
    // day count from going negative in the unsigned cast below. A leap second, :60, is refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    seconds = static_cast<uint64_t>(daysFromCivil(year, month, day)) * 86400 + hour * 3600 +
              minute * 60 + second;
    return true;
}

uint64_t wallClockSeconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 reads as 0; a bare cast would wrap it to a huge time that makes
    // certificates look expired.
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::string ValidityVerdict::reason() const {
    // Searching backwards from position 0 can match only at the very start, so text without this
    // opening is returned whole.
    static const std::string kSubject = "the certificate ";
    return refusal.rfind(kSubject, 0) == 0 ? refusal.substr(kSubject.size()) : refusal;
}

ValidityVerdict checkValidity(const Certificate& certificate, uint64_t now, uint64_t floor) {
    ValidityVerdict verdict;
    // The clock's reading is written only into a refusal: a valid certificate costs no text.
    if (now < floor) {
        // The clock is known wrong: only what is certain is refused.
        if (certificate.validBefore <= floor) {
            // validBefore is the first second no longer covered, so a certificate that ends
            // exactly at the floor has expired too.
            verdict.refusal = "the certificate expired at " +
                              formatUtcTime(certificate.validBefore) + ", before " +
                              formatUtcTime(floor) +
                              ", the earliest the time can be (the clock "
                              "here reads " +
                              formatUtcTime(now) +
                              ", which cannot be right): renew the "
                              "certificate, and set the clock right";
            return verdict;
        }
        // validAfter is not consulted here: a clock reset to 1970 would otherwise refuse every
        // certificate that starts later.
        verdict.valid = true;
        return verdict;
    }
    // validAfter - 300 <= now, written so that nothing wraps.
    if (certificate.validAfter > kClockAllowanceSeconds &&
        now < certificate.validAfter - kClockAllowanceSeconds) {
        verdict.refusal = "the certificate is not valid before " +
                          formatUtcTime(certificate.validAfter) + " and the clock here reads " +
                          formatUtcTime(now) + ": wait, or set the clock right if it is wrong";
        return verdict;
    }
    // The allowance applies to the start only; at the end, a reading equal to validBefore is
    // already refused.
    if (now >= certificate.validBefore) {
        verdict.refusal = "the certificate expired at " + formatUtcTime(certificate.validBefore) +
                          " and the clock here reads " + formatUtcTime(now) + ": " + kSetClock;
        return verdict;
    }
    verdict.valid = true;
    return verdict;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
