/*
 * Checks the exact text that the listing operators produce for hand-made senders, receivers and
 * info records. sender() and receiver() build a record, print() sends a pointer to it through the
 * operator under test, and the result is compared as one whole string, blanks and line ends
 * included.
 */
#include "listings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_management.h"

namespace {

using namespace com::zelto::generic_component;
using probectl_test::FakeInfo;

// A list that holds just the terminator, which is printed as "(all)".
const char* const kAll[] = {nullptr};
const char* const kTwo[] = {"x", "y", nullptr};
const char* const kQuoted[] = {"a\"b", nullptr};

GenericComponentSender sender(const char* name, const char* host, uint16_t port, uint64_t a,
                              uint64_t b) {
    GenericComponentSender s{};
    s.name = name;
    s.fromHost = host;
    s.fromPort = port;
    s.firstId = a;
    s.secondId = b;
    return s;
}

// The IDs are fixed; the second is the largest 64-bit value, which would come out as -1 if it were
// printed as a signed number.
GenericComponentReceiver receiver(const char* name, const char* host, uint16_t port,
                                  const char* const* listening, bool slow, bool disconnect) {
    GenericComponentReceiver r{};
    r.name = name;
    r.fromHost = host;
    r.fromPort = port;
    r.firstId = 7;
    r.secondId = 18446744073709551615ull;
    r.listeningOn = listening;
    r.slow = slow;
    r.disconnectIfSlow = disconnect;
    return r;
}

// The pointer's static type picks the operator, so a FakeInfo has to be passed as
// print<GenericComponentInfo>.
template <typename Record>
std::string print(const Record* record) {
    std::ostringstream s;
    s << record;
    return s.str();
}

TEST(Listings, Senders) {
    auto withAddress = sender("feed", "h", 123, 7, 9);
    auto withoutAddress = sender("local", "ignored", 0, 1, 2);
    // The first of the three line ends closes the ID line; the other two are the empty lines.
    EXPECT_EQ(print(&withAddress), "Sender: feed\n    from h:123\n    with ids 7/9\n\n\n");
    // Port 0 drops the address line although a host is given.
    EXPECT_EQ(print(&withoutAddress), "Sender: local\n    with ids 1/2\n\n\n");
}

TEST(Listings, Receivers) {
    struct {
        GenericComponentReceiver record;
        const char* text;
    } cases[] = {
        {receiver("r1", "h", 65535, kTwo, false, true),
         "Receiver: r1\n    from h:65535\n    with ids 7/18446744073709551615\n"
         "    listening on \"x\", \"y\"\n    Not slow. Will disconnect if slow\n"},
        {receiver("r2", "", 0, kAll, true, false),
         "Receiver: r2\n    with ids 7/18446744073709551615\n"
         "    listening on (all)\n    Slow. Will block if slow\n"},
        {receiver("r3", "", 0, kQuoted, true, true),
         "Receiver: r3\n    with ids 7/18446744073709551615\n"
         "    listening on \"a\"b\"\n    Slow. Will disconnect if slow\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(print(&c.record), c.text);
}

TEST(Listings, Info) {
    FakeInfo empty("nothing", {});
    FakeInfo two("net", {{"port", "15903"}, {"say \"hi\"", "=\"x\""}});
    EXPECT_EQ(print<GenericComponentInfo>(&empty), "Category \"nothing\"\n");
    EXPECT_EQ(print<GenericComponentInfo>(&two),
              "Category \"net\"\n    \"port\"=\"15903\"\n    \"say \"hi\"\"=\"=\"x\"\"\n");
}

}  // namespace

namespace {

TEST(Listings, ComponentTextsShowControlCharactersAsEscapes) {
    const char* const listening[] = {"a\rb", nullptr};
    auto s = sender("feed\x1b[2J", "h\x07", 1, 7, 9);
    auto r = receiver("sink\xc2\x85", "", 0, listening, false, true);
    EXPECT_EQ(print(&s), "Sender: feed\\x1b[2J\n    from h\\x07:1\n    with ids 7/9\n\n\n");
    EXPECT_EQ(print(&r),
              "Receiver: sink\\u0085\n    with ids 7/18446744073709551615\n"
              "    listening on \"a\\x0db\"\n    Not slow. Will disconnect if slow\n");
}

}  // namespace
