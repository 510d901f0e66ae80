/*
 * Checks the configuration reader through both entry points: a full text with its defaults, a
 * table of refused texts, and the prefix that a file error adds. Messages are compared whole, so a
 * change of wording in the parser has to be made here as well. The file cases work in a temporary
 * directory of their own.
 */
#include "sample_config.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "process.h"

namespace zlsample {
namespace {

TEST(SampleConfigTest, ReadsSendersReceiversAndInfoInFileOrder) {
    SampleConfig c = parseSampleConfig(R"({
      "senders": [{"name": "s1", "fromHost": "h", "fromPort": 123, "firstId": 7, "secondId": "18446744073709551615"},
                  {"name": "s2"}],
      "receivers": [{"name": "r1", "firstId": 3, "secondId": 4, "slow": true,
                     "disconnectIfSlow": false, "listeningOn": ["x", "y"]},
                    {"name": "r2"}],
      "info": {"zeta": {"b": "2", "a": "1"}, "alpha": {}}
    })");
    ASSERT_EQ(c.connections.senders.size(), 2u);
    const auto& s1 = c.connections.senders[0];
    EXPECT_EQ(s1.name, "s1");
    EXPECT_EQ(s1.fromHost, "h");
    EXPECT_EQ(s1.fromPort, 123);
    EXPECT_EQ(s1.firstId, 7u);
    // The largest 64-bit value, given as a string, must arrive without rounding; a double could
    // not hold it exactly.
    EXPECT_EQ(s1.secondId, 18446744073709551615ull);
    // The second sender has only a name, so its port shows the default for a missing number.
    EXPECT_EQ(c.connections.senders[1].fromPort, 0);
    ASSERT_EQ(c.connections.receivers.size(), 2u);
    const auto& r1 = c.connections.receivers[0];
    EXPECT_TRUE(r1.slow);
    EXPECT_FALSE(r1.disconnectIfSlow);
    EXPECT_EQ(r1.listeningOn, (std::vector<std::string>{"x", "y"}));
    const auto& r2 = c.connections.receivers[1];
    EXPECT_FALSE(r2.slow);
    EXPECT_TRUE(r2.disconnectIfSlow);
    EXPECT_TRUE(r2.listeningOn.empty());
    ASSERT_EQ(c.info.size(), 2u);
    EXPECT_EQ(c.info[0].name, "zeta");
    // "b" was written before "a", so this comparison fails if entries are ever sorted by key.
    EXPECT_EQ(c.info[0].entries, (com::zelto::agent::InfoEntries{{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ(c.info[1].name, "alpha");
    EXPECT_TRUE(c.info[1].entries.empty());
    EXPECT_TRUE(parseSampleConfig("{}").connections.senders.empty());
}

TEST(SampleConfigTest, RefusesMistakesNamingTheEntry) {
    struct Case {
        const char* text;
        std::string message;
    };
    // The two range cases sit on different checks: 70000 exceeds the limit for ports, while
    // 18446744073709551616 is one more than 64 bits hold and is caught during conversion.
    const Case cases[] = {
        {"[]", "configuration: must be a JSON object"},
        {R"({"senders": {}})", "senders: must be an array"},
        {R"({"senders": [{"name": 5}]})", "senders[0]: name must be a string"},
        {R"({"senders": [{}, {"fromPort": 70000}]})", "senders[1]: fromPort is out of range"},
        {R"({"senders": [{"firstId": -1}]})",
         "senders[0]: firstId must be a non-negative whole number"},
        {R"({"senders": [{"firstId": "18446744073709551616"}]})",
         "senders[0]: firstId is out of range"},
        {R"({"receivers": [{"slow": "no"}]})", "receivers[0]: slow must be true or false"},
        {R"({"receivers": [{"listeningOn": [1]}]})",
         "receivers[0]: listeningOn must be an array of strings"},
        {R"({"info": {"c": {"k": 1}}})", "info.c.k: must be a string"},
        {R"({"info": {"categories": {}}})", "info.categories: the name \"categories\" is reserved"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        try {
            parseSampleConfig(test.text);
            // ADD_FAILURE does not throw, so the loop goes on and the remaining cases are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), test.message);
        }
    }
    // Only the type is checked for broken JSON, because the rest of that message is the library's
    // own wording.
    EXPECT_THROW(parseSampleConfig("{"), std::runtime_error);
}

TEST(SampleConfigTest, AFileErrorNamesTheFile) {
    zltest::TempDir dir;
    zltest::writeFile(dir.file("c.json"), R"({"senders": 1})");
    try {
        loadSampleConfig(dir.file("c.json"));
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "configuration " + dir.file("c.json") + ": senders: must be an array");
    }
    // A file that cannot be opened must raise the same exception type as one with bad content.
    EXPECT_THROW(loadSampleConfig(dir.file("none.json")), std::runtime_error);
}

}  // namespace
}  // namespace zlsample
