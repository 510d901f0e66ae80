#include "component_id_tuple.h"

#include <gtest/gtest.h>

namespace com {
namespace zelto {
namespace message {
namespace {

TEST(ComponentIDTuple, FromText) {
    const struct {
        const char* text;
        uint64_t first;
        uint64_t second;
    } cases[] = {
        {"12:34", 12, 34},
        {"12/34", 12, 34},
        {"12", 12, 12},
        {"12:34:56", 12, 34},
        {"12::34", 12, 0},  // the empty token between the separators is the second ID
        {"0:5", 0, 5},
        {"", 0, 0},
        {":7", 0, 7},
        {"7:", 7, 0},
        // Printed as unsigned: a negative number keeps its two's-complement bits.
        {"-1:9223372036854775807", 18446744073709551615u, 9223372036854775807u},
    };
    for (const auto& c : cases) {
        const ComponentIDTuple tuple(c.text);
        EXPECT_EQ(tuple.firstId, c.first) << '"' << c.text << '"';
        EXPECT_EQ(tuple.secondId, c.second) << '"' << c.text << '"';
    }
}

TEST(ComponentIDTuple, DefaultIsNoTupleAndCopiesBothIds) {
    ComponentIDTuple none;
    EXPECT_EQ(none.firstId, 0u);
    EXPECT_EQ(none.secondId, 0u);
    ComponentIDTuple copy = ComponentIDTuple("3:4");
    none = copy;
    EXPECT_EQ(none.firstId, 3u);
    EXPECT_EQ(none.secondId, 4u);
}

}  // namespace
}  // namespace message
}  // namespace zelto
}  // namespace com
