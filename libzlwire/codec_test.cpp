#include "zlwire/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace management {
namespace {

// The shifts put the high byte first and the casts keep the low eight bits of each: 4097 becomes
// 00 00 10 01. No limit is applied, so a test can announce any length.
std::string header(uint32_t size) {
    return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
}

// Checks neither the JSON nor the size, which lets tests frame payloads that encodeFrame would not
// produce.
std::string rawFrame(const std::string& payload) {
    return header(static_cast<uint32_t>(payload.size())) + payload;
}

// Feeds `bytes` in pieces of `piece` bytes and collects every message until the decoder wants
// more or fails.
std::vector<Json> decodeAll(FrameDecoder& decoder, const std::string& bytes, std::size_t piece) {
    std::vector<Json> messages;
    // The last piece is cut to what is left: 10 bytes in pieces of 7 go in as 7 and 3. `piece`
    // must not be 0, or the loop would not advance; a value above the size gives a single feed.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        decoder.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        Json message;
        while (decoder.next(message) == FrameDecoder::Status::kMessage) messages.push_back(message);
    }
    return messages;
}

TEST(FrameEncoding, HasBigEndianLengthThenCompactJson) {
    const std::string frame = encodeFrame(Json{{"type", "request"}, {"id", 1}});
    // The keys come out sorted, not in the order given, because the JSON object keeps them in an
    // ordered map. The payload is 25 bytes, so the length is 00 00 00 19.
    EXPECT_EQ(frame, rawFrame(R"({"id":1,"type":"request"})"));
}

TEST(FrameEncoding, ReplacesInvalidUtf8SoThePeerCanParse) {
    // The literal is split because b is a hex digit: written together, \xffb would be read as one
    // escape.
    const std::string frame = encodeFrame(Json{{"v", std::string("a\xff"
                                                                 "b")}});
    FrameDecoder decoder;
    const auto messages = decodeAll(decoder, frame, frame.size());
    ASSERT_EQ(messages.size(), 1u) << decoder.error();
    // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay.
    EXPECT_EQ(messages[0]["v"],
              "a\xEF\xBF\xBD"
              "b");
}

TEST(FrameEncoding, RefusesPayloadOverTheLimit) {
    std::string out = "kept";
    // The wrapping adds 8 bytes to a text that already fills the limit. A refused append must
    // leave earlier content of `out` as it was, since a caller may have other frames queued there.
    EXPECT_FALSE(appendFrame(out, Json{{"v", std::string(kMaxFrameBytes, 'x')}}));
    EXPECT_EQ(out, "kept");
    // encodeFrame has no flag for failure; the empty string is its refusal, as a real frame has at
    // least its header.
    EXPECT_EQ(encodeFrame(Json{{"v", std::string(kMaxFrameBytes, 'x')}}), "");
    // The largest payload that fits still goes out: {"v":"..."} has 8 bytes around the text.
    EXPECT_TRUE(appendFrame(out, Json{{"v", std::string(kMaxFrameBytes - 8, 'x')}}));
    // The leading 4 is the word already in `out`: appendFrame adds behind it and does not replace
    // it.
    EXPECT_EQ(out.size(), 4 + kFrameHeaderBytes + kMaxFrameBytes);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in the table.
struct RoundTrip {
    const char* name;
    Json message;
};

class FrameRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(FrameRoundTrip, SurvivesAnySplitOfTheStream) {
    const Json& message = GetParam().message;
    // Three copies back to back, so frame boundaries fall inside pieces too.
    const std::string one = encodeFrame(message);
    ASSERT_FALSE(one.empty());
    const std::string stream = one + one + one;
    // Pieces of 1 split at every byte, 3 cuts through the 4-byte length, 7 drifts across frame
    // boundaries, and the full size delivers three frames in one feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        FrameDecoder decoder;
        const auto messages = decodeAll(decoder, stream, piece);
        EXPECT_FALSE(decoder.failed()) << decoder.error();
        // Nothing may be left over once the third frame is out.
        EXPECT_FALSE(decoder.midFrame());
        ASSERT_EQ(messages.size(), 3u) << "piece " << piece;
        for (const Json& m : messages) EXPECT_EQ(m, message);
    }
}

// Several values sit on an edge: 4294967295 is the largest 32-bit id and 18446744073709551615 the
// largest unsigned 64-bit integer. The hundred brackets inside a string exceed the depth limit in
// number, yet must not count towards it.
INSTANTIATE_TEST_SUITE_P(
    Messages, FrameRoundTrip,
    testing::Values(
        RoundTrip{"empty_object", Json::object()},
        RoundTrip{"request", Json{{"type", "request"},
                                  {"id", 4294967295u},
                                  {"op", "getName"},
                                  {"args", Json::object()}}},
        RoundTrip{"unicode_and_escapes",
                  Json{{"text", "caf\xC3\xA9 \"quoted\" \\ back\nnew \xE2\x82\xAC"}}},
        RoundTrip{"numbers", Json{{"d", 1.5}, {"neg", -3}, {"big", 18446744073709551615u}}},
        // The object is level 1, so 31 arrays inside it reach the limit exactly.
        RoundTrip{"nested_to_the_limit", Json{{"a", Json::parse(std::string(kMaxDepth - 1, '[') +
                                                                std::string(kMaxDepth - 1, ']'))}}},
        RoundTrip{"brackets_in_strings_do_not_nest", Json{{"s", std::string(100, '[')}}}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return info.param.name; });

// `bytes` is the raw stream including the length, and `error` is the exact text expected, so
// rewording a decoder message means changing this table.
struct Rejected {
    const char* name;
    std::string bytes;
    const char* error;
};

class RejectedFrame : public testing::TestWithParam<Rejected> {};

TEST_P(RejectedFrame, FailsWithAShortTextAndStaysFailed) {
    FrameDecoder decoder;
    // Everything goes in as one piece, and the faulty frame is the first, so no message may come
    // out before the failure.
    const auto messages = decodeAll(decoder, GetParam().bytes, GetParam().bytes.size());
    EXPECT_TRUE(messages.empty());
    ASSERT_TRUE(decoder.failed());
    EXPECT_EQ(decoder.error(), GetParam().error);
    // Sticky: a good frame afterwards is not accepted.
    const std::string good = encodeFrame(Json{{"type", "hello"}});
    decoder.feed(good.data(), good.size());
    Json message;
    EXPECT_EQ(decoder.next(message), FrameDecoder::Status::kError);
    EXPECT_EQ(decoder.error(), GetParam().error);
}

// Some entries also fix which fault wins. In too_deep the object is level 1 and the 32 arrays
// reach level 33. deep_and_unclosed is also incomplete JSON and no object, but the depth must be
// what is reported. The two length cases carry no full body, so the length alone has to decide.
INSTANTIATE_TEST_SUITE_P(
    Frames, RejectedFrame,
    testing::Values(
        Rejected{"zero_length", header(0) + "{}", "empty frame"},
        Rejected{"one_over_the_limit", header(kMaxFrameBytes + 1),
                 "frame of 1048577 bytes exceeds the limit of 1048576 bytes"},
        Rejected{"largest_length", header(0xffffffffu) + "{",
                 "frame of 4294967295 bytes exceeds the limit of 1048576 bytes"},
        Rejected{"bad_json", rawFrame("{\"a\":}"), "message is not valid JSON"},
        Rejected{"trailing_garbage", rawFrame("{} x"), "message is not valid JSON"},
        Rejected{"invalid_utf8", rawFrame("{\"a\":\"\xC3\"}"), "message is not valid JSON"},
        Rejected{"array", rawFrame("[1,2]"), "message is not a JSON object"},
        Rejected{"string", rawFrame("\"hello\""), "message is not a JSON object"},
        Rejected{
            "too_deep",
            rawFrame("{\"a\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}"),
            "message nests deeper than 32 levels"},
        Rejected{"deep_and_unclosed", rawFrame(std::string(100000, '[')),
                 "message nests deeper than 32 levels"},
        Rejected{"lone_high_surrogate", rawFrame(R"({"a":"\ud800"})"), "message is not valid JSON"},
        Rejected{"lone_low_surrogate", rawFrame(R"({"a":"\udc00"})"), "message is not valid JSON"},
        Rejected{"high_surrogate_then_no_low", rawFrame(R"({"a":"\ud800\u0041"})"),
                 "message is not valid JSON"},
        Rejected{"encoded_surrogate", rawFrame("{\"a\":\"\xED\xA0\x80\"}"),
                 "message is not valid JSON"},
        Rejected{"number_beyond_a_double", rawFrame(R"({"a":1e400})"), "message is not valid JSON"},
        Rejected{"byte_order_mark_after_a_blank", rawFrame(" \xEF\xBB\xBF{}"),
                 "message is not valid JSON"},
        Rejected{"byte_order_mark_twice", rawFrame("\xEF\xBB\xBF\xEF\xBB\xBF{}"),
                 "message is not valid JSON"},
        Rejected{"byte_order_mark_at_the_end", rawFrame("{}\xEF\xBB\xBF"),
                 "message is not valid JSON"}),
    [](const testing::TestParamInfo<Rejected>& info) { return info.param.name; });

// The values of a message (the message, every element, every member) as the bound counts them:
// exactly, wherever the blanks, strings and brackets fall, so that a message of N values passes
// a bound of N and fails one of N - 1.
TEST(ParsePayload, CountsEveryValueAgainstTheBound) {
    struct Case {
        const char* payload;
        std::size_t values;
    } const cases[] = {
        {"{}", 1},
        {R"({"a":1})", 2},
        {R"({"a":[]})", 2},
        {R"({"a":{}})", 2},
        {R"({"a":[{},{},[]]})", 5},
        {R"({"a":[[[1]]]})", 5},
        {R"( { "a" : [ 1 , 2 ,3 ] , "b" : { } } )", 6},
        {R"({"a":"[{},{}],,,","b":"\"[,]\\"})", 3},
        {R"({"a":1,"a":2})", 3},  // a key written twice counts twice
        {"\xEF\xBB\xBF{\"a\":[true,false,null]}", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::size_t size = std::strlen(c.payload);
        Json message;
        std::string error;
        EXPECT_TRUE(parsePayload(c.payload, size, c.values, message, error)) << error;
        EXPECT_FALSE(parsePayload(c.payload, size, c.values - 1, message, error));
        EXPECT_EQ(error, "message holds more than " + std::to_string(c.values - 1) + " values");
    }
}

// The bound holds before the parser runs: a text never finished is refused for its values, not
// parsed as far as it goes; without a bound (the component's reading) the same values pass.
TEST(ParsePayload, RefusesTooManyValuesBeforeParsing) {
    std::string unfinished = "{\"a\":[";
    for (std::size_t i = 0; i < kMaxAnswerValues; ++i) unfinished += "{},";
    Json message;
    std::string error;
    EXPECT_FALSE(
        parsePayload(unfinished.data(), unfinished.size(), kMaxAnswerValues, message, error));
    EXPECT_EQ(error, "message holds more than 32768 values");
    const std::string finished = unfinished + "{}]}";
    EXPECT_TRUE(parsePayload(finished.data(), finished.size(), message, error)) << error;
    EXPECT_EQ(message["a"].size(), kMaxAnswerValues + 1);
}

// What a peer's JSON means where the language leaves room: the rules
// docs/management-protocol.md states for other implementations.
TEST(FrameDecoder, ReadsJsonAsTheProtocolDocumentSays) {
    struct Case {
        const char* what;
        std::string payload;
        Json expected;
    } const cases[] = {
        {"a key twice: the last counts", R"({"id":1,"op":"shutdown","id":2,"op":"ping"})",
         Json{{"id", 2}, {"op", "ping"}}},
        {"a byte order mark at the start is skipped", "\xEF\xBB\xBF{\"a\":1}", Json{{"a", 1}}},
        {"an escaped surrogate pair is one character", R"({"a":"\ud83d\ude00"})",
         Json{{"a", "\xF0\x9F\x98\x80"}}},
        {"an escaped NUL is a character", R"({"a":"x\u0000y"})",
         Json{{"a", std::string("x\0y", 3)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameDecoder decoder;
        // The 4 is the length header, so the whole frame arrives in one piece.
        const auto messages = decodeAll(decoder, rawFrame(c.payload), c.payload.size() + 4);
        ASSERT_EQ(messages.size(), 1u) << decoder.error();
        EXPECT_EQ(messages[0], c.expected);
    }
    // Numbers: beyond 64 bits an integer is read with a fraction, so it is no whole number
    // where one is wanted; -0 is the integer 0.
    FrameDecoder decoder;
    // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer holds.
    // The piece size of 1000 exceeds the frame, so it is fed at once.
    const auto numbers =
        decodeAll(decoder, rawFrame(R"({"big":18446744073709551616,"zero":-0})"), 1000);
    ASSERT_EQ(numbers.size(), 1u) << decoder.error();
    EXPECT_TRUE(numbers[0]["big"].is_number_float());
    // True for signed and unsigned integers alike, so only a floating-point -0.0 would fail here.
    EXPECT_TRUE(numbers[0]["zero"].is_number_integer());
    EXPECT_EQ(numbers[0]["zero"], 0);
}

// A peer's whole messages are not lost to a bad frame behind them in the same read: they come
// out in order, then the fault.
TEST(FrameDecoder, FramesBeforeAFaultAreHandedOutFirst) {
    const std::string good = encodeFrame(Json{{"n", 1}}) + encodeFrame(Json{{"n", 2}});
    const std::pair<std::string, std::string> faults[] = {
        {header(0), "empty frame"},
        {header(kMaxFrameBytes + 1), "frame of 1048577 bytes exceeds the limit of 1048576 bytes"},
        {rawFrame("[1]"), "message is not a JSON object"},
    };
    for (const auto& fault : faults) {
        FrameDecoder decoder;
        std::string bytes = good;
        bytes += fault.first;
        // Good frames follow the fault as well. They must never come out, because after a fault
        // the decoder no longer reads the stream.
        bytes += good;
        decoder.feed(bytes.data(), bytes.size());
        Json message;
        // The numbers prove the order as well as the count.
        for (int n = 1; n <= 2; ++n) {
            ASSERT_EQ(decoder.next(message), FrameDecoder::Status::kMessage) << fault.second;
            EXPECT_EQ(message["n"], n);
        }
        EXPECT_EQ(decoder.next(message), FrameDecoder::Status::kError);
        EXPECT_EQ(decoder.error(), fault.second);
        // Asking again must repeat the error and not skip to the good frames behind it.
        EXPECT_EQ(decoder.next(message), FrameDecoder::Status::kError) << "sticky";
    }
}

TEST(FrameDecoder, TruncatedFrameWaitsAndReportsMidFrame) {
    const std::string frame = encodeFrame(Json{{"type", "response"}, {"id", 7}});
    // The cuts fall halfway through the length, right after it, and one byte before the end of the
    // body.
    for (std::size_t cut : {std::size_t{2}, std::size_t{4}, frame.size() - 1}) {
        FrameDecoder decoder;
        decoder.feed(frame.data(), cut);
        Json message;
        EXPECT_EQ(decoder.next(message), FrameDecoder::Status::kNeedMore) << "cut " << cut;
        // Two bytes of a length already count as mid-frame, so a stream that ends there can be
        // told from one that ends between frames.
        EXPECT_TRUE(decoder.midFrame());
        EXPECT_FALSE(decoder.failed());
        // The decoder keeps what it was given, so only the remaining bytes are fed.
        decoder.feed(frame.data() + cut, frame.size() - cut);
        EXPECT_EQ(decoder.next(message), FrameDecoder::Status::kMessage);
        EXPECT_EQ(message["id"], 7);
        EXPECT_FALSE(decoder.midFrame());
    }
}

TEST(FrameDecoder, RefusesOversizedLengthBeforeTheBodyArrives) {
    // Only the 4 length bytes are fed: the decision must not wait for (or store) the body.
    FrameDecoder decoder;
    const std::string h = header(kMaxFrameBytes + 1);
    decoder.feed(h.data(), h.size());
    // next is not called before this check: feed itself has to notice the length of the first
    // frame.
    EXPECT_TRUE(decoder.failed());
}

// A lowered limit (the component's, before the handshake is complete) and a limit raised after
// one message, with what came behind that message in the same piece.
TEST(FrameDecoder, HoldsTheLimitInForceWhenEachFrameIsHandedOut) {
    const std::string first = rawFrame("{}");
    const std::string big = rawFrame("{\"v\":\"" + std::string(20000, 'x') + "\"}");
    struct Case {
        const char* what;
        std::string bytes;
        bool raiseAfterFirst;
        std::size_t messages;  // handed out before the decoder stops
        const char* error;     // empty: none
    } const cases[] = {
        {"announced length over the limit, body never sent", header(16385), false, 0,
         "frame of 16385 bytes exceeds the limit of 16384 bytes"},
        {"whole frame over the limit behind a good one", first + big, false, 1,
         "frame of 20008 bytes exceeds the limit of 16384 bytes"},
        {"the same, the limit raised after the first", first + big, true, 2, ""},
        {"a large frame under way behind a good one", first + header(kMaxFrameBytes) + "{", false,
         1, "frame of 1048576 bytes exceeds the limit of 16384 bytes"},
        {"the same, the limit raised after the first", first + header(kMaxFrameBytes) + "{", true,
         1, ""},
        // Beyond every limit: the text names the limit in force at its turn, as it does when the
        // length comes in a later piece.
        {"a length beyond every limit behind a good one", first + header(kMaxFrameBytes * 2), false,
         1, "frame of 2097152 bytes exceeds the limit of 16384 bytes"},
        {"the same, the limit raised after the first", first + header(kMaxFrameBytes * 2), true, 1,
         "frame of 2097152 bytes exceeds the limit of 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameDecoder decoder;
        decoder.setMaxFrameBytes(kMaxHandshakeFrameBytes);
        decoder.feed(c.bytes.data(), c.bytes.size());
        std::size_t handedOut = 0;
        Json message;
        while (decoder.next(message) == FrameDecoder::Status::kMessage) {
            if (++handedOut == 1 && c.raiseAfterFirst) decoder.setMaxFrameBytes(kMaxFrameBytes);
        }
        EXPECT_EQ(handedOut, c.messages);
        EXPECT_EQ(decoder.error(), c.error);
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
