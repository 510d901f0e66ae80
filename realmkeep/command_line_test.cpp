#include "command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace realmkeep {
namespace {

// The whole range is accepted, and the value is not taken for a positional argument. (The
// highest costs take far too long to try out in a run of the program.)
TEST(CommandLine, CostsAcceptedFromLowestToHighest) {
    const struct {
        std::vector<std::string> args;
        int cost;
        std::string user;
    } cases[] = {
        {{"realmkeep", "users", "bob", "pw"}, 5, "bob"},
        {{"realmkeep", "-C", "4", "users", "bob", "pw"}, 4, "bob"},
        {{"realmkeep", "users", "--cost", "17", "bob", "pw"}, 17, "bob"},
        {{"realmkeep", "users", "bob", "pw", "-C", "09"}, 9, "bob"},
        {{"realmkeep", "-C", "6", "--", "users", "-C", "pw"}, 6, "-C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CommandLine line;
        ASSERT_TRUE(parseArguments(c.args, line));
        EXPECT_EQ(line.cost, c.cost);
        EXPECT_EQ(line.fileName, "users");
        EXPECT_EQ(line.userArgs, (std::vector<std::string>{c.user, "pw"}));
    }
}

}  // namespace
}  // namespace realmkeep
