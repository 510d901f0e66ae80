/*
 * Checks parseIdTuple() with two tables, one of texts it accepts and one of texts it refuses. The
 * first test compares both IDs with the expected numbers. The second compares the whole operator
 * message and makes sure the caller's tuple keeps its values.
 */
#include "id_tuple_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using com::zelto::message::ComponentIDTuple;

TEST(IdTupleText, ReadsBothIds) {
    const struct {
        const char* text;
        uint64_t first;
        uint64_t second;
    } cases[] = {
        {"12:34", 12, 34},
        {"12/34", 12, 34},
        {"12", 12, 12},
        {"12:34:56", 12, 34},  // text after the second ID is ignored
        {"12:34:", 12, 34},
        {"0:5", 0, 5},
        {" 7:+8", 7, 8},
        // The whole unsigned range, and negative numbers as their two's complement.
        {"18446744073709551615:5", 18446744073709551615u, 5},
        {"9223372036854775808:1", 9223372036854775808u, 1},
        {"-1:9223372036854775807", 18446744073709551615u, 9223372036854775807u},
        {"-9223372036854775808", 9223372036854775808u, 9223372036854775808u},
    };
    for (const auto& c : cases) {
        ComponentIDTuple tuple;
        std::string problem;
        // Stops at the first refused text, since the comparisons below mean nothing without a
        // filled tuple.
        ASSERT_TRUE(parseIdTuple(c.text, &tuple, &problem)) << c.text << ": " << problem;
        EXPECT_EQ(tuple.firstId, c.first) << c.text;
        EXPECT_EQ(tuple.secondId, c.second) << c.text;
    }
}

TEST(IdTupleText, RefusesWhatIsNoNumberAndLeavesTheTuple) {
    // The range is tried one step past each end, with 18446744073709551616 and
    // -9223372036854775809.
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"5-5", "ID tuple '5-5': '5-5' is not a number"},
        {"abc", "ID tuple 'abc': 'abc' is not a number"},
        {"5:x", "ID tuple '5:x': 'x' is not a number"},
        {"12::34", "ID tuple '12::34': '' is not a number"},
        {"", "ID tuple '': '' is not a number"},
        {":7", "ID tuple ':7': '' is not a number"},
        {"7:", "ID tuple '7:': '' is not a number"},
        {"-", "ID tuple '-': '-' is not a number"},
        {"5 :6", "ID tuple '5 :6': '5 ' is not a number"},
        {"18446744073709551616:1",
         "ID tuple '18446744073709551616:1': 18446744073709551616 is out of range"},
        {"1:-9223372036854775809",
         "ID tuple '1:-9223372036854775809': -9223372036854775809 is out of range"},
        {"99999999999999999999999999",
         "ID tuple '99999999999999999999999999': 99999999999999999999999999 is out of range"},
    };
    for (const auto& c : cases) {
        // Starts from IDs that no text in the table gives, so that a write made before the whole
        // text is checked would show: "5:x" has a good first ID and could leave 5 here.
        ComponentIDTuple tuple(3, 4);
        std::string problem;
        EXPECT_FALSE(parseIdTuple(c.text, &tuple, &problem)) << c.text;
        // The message is compared whole: an ID that is no number appears in quotation marks, one
        // that is out of range without them.
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(tuple.firstId, 3u) << c.text;
        EXPECT_EQ(tuple.secondId, 4u) << c.text;
    }
}

}  // namespace
