#include "audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A flood of refused handshakes: 20 lines in any 60 s, then silence, and the next line told
// says how many were not.
TEST(RefusalLogTest, TellsTwentyAMinuteAndThenHowManyItDidNotTell) {
    RefusalLog log;
    const RefusalLog::Clock::time_point start{};
    std::vector<std::string> told;
    auto refuse = [&](int n, RefusalLog::Clock::time_point at) {
        for (int i = 0; i < n; ++i)
            for (const std::string& line : log.take("refused " + std::to_string(i), at))
                told.push_back(line);
    };
    refuse(20, start);
    EXPECT_EQ(told.size(), 20u);
    refuse(7, start + seconds(10));
    refuse(5, start + seconds(59));
    EXPECT_EQ(told.size(), 20u) << "within the first minute";
    // A minute after the first twenty the window has room again.
    refuse(1, start + seconds(60));
    ASSERT_EQ(told.size(), 22u);
    EXPECT_EQ(told[20], "audit: 12 refused handshakes not logged in the last 50 s");
    EXPECT_EQ(told[21], "refused 0");
    // The count starts again: nothing was suppressed since.
    refuse(1, start + seconds(61));
    ASSERT_EQ(told.size(), 23u);
    EXPECT_EQ(told[22], "refused 0");
}

// S in "not logged in the last S s" counts from the first refusal left out, rounded up: the
// document's example of twenty at 0 s, the rest from 1.2 s on, the next told at 60 s.
TEST(RefusalLogTest, TheTimeToldCountsFromTheFirstLeftOutRoundedUp) {
    RefusalLog log;
    const RefusalLog::Clock::time_point start{};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(log.take("told", start).size(), 1u);
    EXPECT_TRUE(log.take("left out", start + milliseconds(1200)).empty());
    EXPECT_TRUE(log.take("left out", start + milliseconds(59999)).empty());
    EXPECT_EQ(log.take("told", start + seconds(60)),
              (std::vector<std::string>{"audit: 2 refused handshakes not logged in the last 59 s",
                                        "told"}));
}

TEST(RefusalLogTest, TheWindowSlides) {
    RefusalLog log;
    const RefusalLog::Clock::time_point start{};
    // Ten at the start and ten at 30 s: at 60 s only the first ten have left the window.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(log.take("a", start).size(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(log.take("b", start + seconds(30)).size(), 1u);
    EXPECT_TRUE(log.take("c", start + seconds(59)).empty());
    EXPECT_EQ(
        log.take("d", start + seconds(60)),
        (std::vector<std::string>{"audit: 1 refused handshakes not logged in the last 1 s", "d"}));
    for (int i = 1; i < 10; ++i) EXPECT_EQ(log.take("d", start + seconds(60)).size(), 1u);
    // Full again, with the ten of 30 s: they leave at 90 s.
    EXPECT_TRUE(log.take("e", start + seconds(60) + milliseconds(1)).empty());
    EXPECT_TRUE(log.take("e", start + seconds(89)).empty());
    EXPECT_EQ(
        log.take("f", start + seconds(90)),
        (std::vector<std::string>{"audit: 2 refused handshakes not logged in the last 30 s", "f"}));
}

TEST(AuditLineTest, ClientTextCannotBreakTheLine) {
    ClientIdentity client;
    client.keyed = true;
    client.name = "ann";
    client.fingerprint = "SHA256:abc";
    client.role = ClientRole::kAdmin;
    Request request;
    request.id = 1;
    request.op = "set\nLevel\x1b[2J";
    request.args = Json{{"level", "a\nb\x7f\xc2\x9b"}, {"x", "\xff"}};
    const std::string line = auditOperation(client, "127.0.0.1:4000", request, "failed: x\ny");
    EXPECT_EQ(line,
              "audit: client \"ann\" SHA256:abc (admin) from 127.0.0.1:4000: set\\x0aLevel\\x1b[2J "
              "{\"level\":\"a\\nb\\x7f\\u009b\",\"x\":\"\xef\xbf\xbd\"}: failed: x\\x0ay");
    // The operation of a doRequest is named by its type; no arguments show as {}.
    request.op = "doRequest";
    request.args = requestArgs("setLogFile", {"a.log"}, "");
    EXPECT_EQ(auditOperation(client, "[::1]:1", request, "ok"),
              "audit: client \"ann\" SHA256:abc (admin) from [::1]:1: doRequest setLogFile "
              "{\"args\":[\"a.log\"],\"body\":\"\",\"requestType\":\"setLogFile\"}: ok");
    request.op = "shutdown";
    request.args = nullptr;
    EXPECT_EQ(auditOperation(ClientIdentity(), "127.0.0.1:2", request, "ok"),
              "audit: client without a key (admin) from 127.0.0.1:2: shutdown {}: ok");
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
