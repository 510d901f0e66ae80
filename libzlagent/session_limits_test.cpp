// What a peer that has not completed the handshake may cost the component: frames of a few KiB
// at most, each read in little time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "libzlagent/session.h"
#include "process.h"
#include "zlidentity/identity.h"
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

// The most a handshake frame may cost the component. The bound is for the optimised build; an
// emulator or AddressSanitizer's unoptimised, instrumented build is several times slower at the
// same work.
std::chrono::milliseconds handshakeWorkBound() {
#if defined(__SANITIZE_ADDRESS__)
    const bool slowBuild = true;
#else
    const bool slowBuild = zltest::underEmulator();
#endif
    return std::chrono::milliseconds(slowBuild ? 50 : 5);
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
    const auto bound = handshakeWorkBound();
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

noise::KeyPair fixedKey(uint8_t seed) {
    noise::Key privateKey{};
    privateKey.fill(seed);
    return noise::KeyPair::fromPrivateKey(privateKey);
}

// A hello for `component` by `client` whose message 1 carries `flight`.
std::string keyedHello(const noise::KeyPair& client, const noise::Key& component,
                       const std::string& flight) {
    Hello hello{{kProtocolVersion}, std::string()};
    noise::Handshake handshake(noise::Handshake::Role::kInitiator,
                               handshakePrologue(hello.versions), client, component,
                               noise::KeyPair::generate());
    EXPECT_TRUE(handshake.writeMessage(flight, hello.noise));
    return encodeFrame(makeHello(hello));
}

// A keyed hello costs the component its key agreements (two to read message 1, two more to
// answer it) and the parse of a first flight: still far below a millisecond or two.
TEST(SessionLimitsTest, TheCostliestKeyedHellosTakeLittleTime) {
    const noise::KeyPair component = fixedKey(1), listed = fixedKey(2), stranger = fixedKey(3);
    const auto keys = std::make_shared<const SessionKeys>(
        component,
        parseAcceptedClients("monitor zelto-x25519 " + keyToBase64(listed.publicKey) + " m\n"),
        nullptr);
    std::string largest;  // the most bytes of requests message 1 may carry
    while (largest.size() + 60 <= kMaxFirstFlightBytes)
        largest += encodeFrame(makeRequest(1, "getInfo", Json{{"category", "c"}}));
    std::string allowed;  // as many requests as may wait for their answers
    for (std::size_t i = 0; i < Session::kMaxQueuedRequests; ++i)
        allowed += encodeFrame(makeRequest(static_cast<uint32_t>(i), "getName"));
    const std::string garbage = R"({"noise":")" + std::string(2 * kMaxNoiseBytes, 'e') +
                                R"(","protocol":"zl-management","type":"hello","versions":[3]})";
    struct Case {
        const char* what;
        std::string frame;
        bool welcomed;
    } const cases[] = {
        {"an unlisted key, the largest first flight",
         keyedHello(stranger, component.publicKey, largest), false},
        {"a listed key, the largest first flight: too many requests",
         keyedHello(listed, component.publicKey, largest), false},
        {"a listed key, 32 requests", keyedHello(listed, component.publicKey, allowed), true},
        {"the largest message 1 of random bytes",
         header(static_cast<uint32_t>(garbage.size())) + garbage, false},
    };
    const auto bound = handshakeWorkBound();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.frame.size(), kFrameHeaderBytes + kMaxHandshakeFrameBytes);
        auto least = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 5; ++run) {
            Session s(keys);
            std::string out;
            auto begin = std::chrono::steady_clock::now();
            s.feed(c.frame.data(), c.frame.size(), out);
            least = std::min(least, std::chrono::steady_clock::now() - begin);
            EXPECT_EQ(s.established(), c.welcomed) << s.failure();
            EXPECT_FALSE(out.empty());
        }
        EXPECT_LT(least, bound)
            << std::chrono::duration_cast<std::chrono::microseconds>(least).count() << " us";
    }
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
