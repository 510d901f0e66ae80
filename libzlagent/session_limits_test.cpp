// What a peer that has not completed the handshake may cost the component: frames of a few KiB
// at most, each read in little time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "libzlagent/session.h"
#include "process.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;

std::string helloFrame() {
    return encodeFrame(makeHello(Hello{{kProtocolVersion}, std::string()}));
}

std::string header(uint32_t size) {
    return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
}

// A frame of exactly `size` payload bytes: `prefix`, `filler` repeated, `suffix`; any room
// left over is spaces before the suffix, which JSON allows.
std::string paddedFrame(uint32_t size, const std::string& prefix, const std::string& filler,
                        const std::string& suffix) {
    std::string payload = prefix;
    while (payload.size() + filler.size() + suffix.size() <= size) payload += filler;
    if (!payload.empty() && payload.back() == ',') payload.back() = ' ';
    payload.append(size - payload.size() - suffix.size(), ' ');
    return header(size) + payload + suffix;
}

TEST(SessionLimitsTest, BeforeTheHandshakeOnlySmallFramesAreRead) {
    const std::string bigBody(100 * 1024, 'b');
    struct Case {
        const char* what;
        std::string input;
        std::string error;  // the session's failure; empty: none
        std::size_t requests;
    } const cases[] = {
        {"a hello one byte over the limit",
         paddedFrame(kMaxHandshakeFrameBytes + 1, R"({"type":"hello","x":")", "a", R"("})"),
         "malformed message: frame of 16385 bytes exceeds the limit of 16384 bytes", 0},
        {"a 1 MiB frame announced, none of it sent", header(kMaxFrameBytes),
         "malformed message: frame of 1048576 bytes exceeds the limit of 16384 bytes", 0},
        {"a request of 100 KiB right behind the hello",
         helloFrame() + encodeFrame(makeRequest(1, "doRequest", requestArgs("t", {}, bigBody))), "",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        std::string out;
        s.feed(c.input.data(), c.input.size(), out);
        EXPECT_EQ(s.failure(), c.error);
        EXPECT_EQ(s.queuedRequests(), c.requests);
    }
}

// The I/O thread reads every handshake frame itself, so the worst a frame within the limit can
// cost must stay in the order of a millisecond: other clients wait meanwhile.
TEST(SessionLimitsTest, TheCostliestHandshakeFramesTakeLittleTime) {
    const uint32_t n = kMaxHandshakeFrameBytes;
    const std::string helloStart = R"({"type":"hello","protocol":"zl-management","versions":[)";
    struct Case {
        const char* what;
        std::string frame;
    } const cases[] = {
        {"empty objects", paddedFrame(n, helloStart, "{},", "]}")},
        {"empty arrays", paddedFrame(n, helloStart, "[],", "]}")},
        {"numbers", paddedFrame(n, helloStart, "1,", "]}")},
        {"escapes", paddedFrame(n, R"({"type":"hello","x":")", R"(\u00e9)", R"("})")},
        {"nesting at the limit, repeated",
         paddedFrame(n, helloStart,
                     std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']') + ",",
                     "]}")},
        {"keys", paddedFrame(n, R"({"type":"hello",)", R"("k":1,)", R"("z":0})")},
    };
    // The bound is for the optimised build; an emulator or AddressSanitizer's unoptimised,
    // instrumented build is several times slower at the same work.
#if defined(__SANITIZE_ADDRESS__)
    const bool slowBuild = true;
#else
    const bool slowBuild = zltest::underEmulator();
#endif
    const auto bound = std::chrono::milliseconds(slowBuild ? 50 : 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.frame.size(), kFrameHeaderBytes + n);
        // The least of a few runs: the cost of the frame, not of whatever else the machine did.
        auto least = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 5; ++run) {
            Session s;
            std::string out;
            auto begin = std::chrono::steady_clock::now();
            s.feed(c.frame.data(), c.frame.size(), out);
            least = std::min(least, std::chrono::steady_clock::now() - begin);
            EXPECT_FALSE(out.empty());  // answered (welcome or error), not waiting for more
        }
        EXPECT_LT(least, bound)
            << std::chrono::duration_cast<std::chrono::microseconds>(least).count() << " us";
    }
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
