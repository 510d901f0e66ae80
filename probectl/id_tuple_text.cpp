/*
 * Parses an id pair such as "3:4" or "3/4", keeping text that is no number apart from a number
 * that does not fit. The tuple is written only after the tokens read have passed, so a failure
 * leaves it untouched and sets only the problem text.
 */
#include "id_tuple_text.h"

#include <cstdint>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

namespace {

constexpr uint64_t kMostNegative = uint64_t{1} << 63;  // magnitude of INT64_MIN

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// One ID; an empty text or any character after the digits is no number.
bool readId(const std::string& token, uint64_t* id, bool* outOfRange) {
    size_t i = 0;
    while (i < token.size() && isBlank(token[i])) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    // Catches an empty token, blanks alone and a sign without digits.
    if (i == token.size()) return false;
    uint64_t magnitude = 0;
    *outOfRange = false;
    for (; i < token.size(); ++i) {
        char c = token[i];
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, which could wrap: 1844674407370955161 followed by 6 is
        // flagged, followed by 5 it just fits. The scan goes on, so a later letter still makes it
        // no number.
        if (magnitude > (UINT64_MAX - digit) / 10) *outOfRange = true;
        magnitude = magnitude * 10 + digit;
    }
    // Negative ids wrap to unsigned: -1 becomes 18446744073709551615.
    if (negative && magnitude > kMostNegative) *outOfRange = true;
    *id = negative ? uint64_t{0} - magnitude : magnitude;
    return true;
}

}  // namespace

bool parseIdTuple(const std::string& text, com::zelto::message::ComponentIDTuple* tuple,
                  std::string* problem) {
    std::vector<std::string> tokens;
    // Without compression "7:" yields an empty second token, which readId rejects.
    boost::algorithm::split(tokens, text, boost::is_any_of(":/"),
                            boost::algorithm::token_compress_off);
    // split always yields at least one token, empty for an empty text.
    uint64_t ids[2] = {0, 0};
    size_t count = tokens.size() >= 2 ? 2 : 1;
    for (size_t i = 0; i < count; ++i) {
        bool outOfRange = false;
        if (!readId(tokens[i], &ids[i], &outOfRange)) {
            *problem = "ID tuple '" + text + "': '" + tokens[i] + "' is not a number";
            return false;
        }
        if (outOfRange) {
            *problem = "ID tuple '" + text + "': " + tokens[i] + " is out of range";
            return false;
        }
    }
    tuple->firstId = ids[0];
    // A single id fills both halves: "7" gives 7:7.
    tuple->secondId = count == 2 ? ids[1] : ids[0];
    return true;
}
