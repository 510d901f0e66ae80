/*
 * Checks the quick readers for requests, responses, hellos and welcomes against the full path,
 * which parses the payload to Json and then reads the message from it. A table case gives a
 * payload and whether the quick reader must take it; when it does, the full path must accept the
 * same bytes and give equal fields. A quick refusal says nothing about the payload's validity, so
 * the table tests stop there. Two more tests start from the other end: one reads back frames built
 * by the library's own writers, the other puts single byte values at successive places of a text.
 */
#include "zlwire/flat_message.h"

#include <gtest/gtest.h>

#include <string>

namespace com {
namespace zelto {
namespace management {
namespace {

// What the full path makes of a payload: parsePayload, then the message's reader.
bool fullRequest(const std::string& payload, Request& out) {
    Json message;
    std::string error;
    return parsePayload(payload.data(), payload.size(), message, error) &&
           parseRequest(message, out, error);
}

// The response twin of fullRequest: a failure in either step gives false, and the error text is
// dropped because callers compare outcomes and fields alone.
bool fullResponse(const std::string& payload, Response& out) {
    Json message;
    std::string error;
    return parsePayload(payload.data(), payload.size(), message, error) &&
           parseResponse(message, out, error);
}

// The payload is a plain C string, so a case ends at its first zero byte. A payload with a raw
// zero byte inside can't be written as a Case; the byte sweep at the end builds std::string
// payloads and covers that value.
struct Case {
    const char* payload;
    bool quick;  // read by the quick reader; otherwise left to the full path
};

// The frame must hold at least the header: substr throws std::out_of_range when the start lies
// past the end.
std::string payloadOf(const std::string& frame) {
    return frame.substr(kFrameHeaderBytes);
}

// Whenever the quick reader answers, its answer is the full path's.
class FlatRequest : public testing::TestWithParam<Case> {};

TEST_P(FlatRequest, AgreesWithTheFullReaderOrLeavesItToIt) {
    const std::string payload = GetParam().payload;
    Request quick, full;
    // Compared for equality rather than just required to be true, so a reader that begins to take
    // a payload marked false fails as well. A change to what goes the quick way therefore needs a
    // change in the table.
    ASSERT_EQ(readFlatRequest(payload.data(), payload.size(), quick), GetParam().quick);
    if (!GetParam().quick) return;
    // Catches a quick reader that is too lenient: anything it takes must be accepted by the full
    // path too.
    ASSERT_TRUE(fullRequest(payload, full));
    EXPECT_EQ(quick.id, full.id);
    EXPECT_EQ(quick.op, full.op);
    // Also compares the defaults: the case with id 4294967295 has no args member, and both readers
    // must then leave the same value in args.
    EXPECT_EQ(quick.args, full.args);
}

// The id limits appear in two layouts: 4294967295 is the largest value of 32 bits and goes quick,
// while 4294967296 doesn't. Other keys, key orders and blanks are taken, as in the case with
// "x":null, but a repeated key isn't, nor is an op with an escape or a byte past ASCII. An unknown
// member may hold [1] but not ["a"]. Filled args, such as {"category":"all"}, are left to the full
// path, while {} and { } are taken.
INSTANTIATE_TEST_SUITE_P(
    Messages, FlatRequest,
    testing::Values(
        Case{R"({"args":{},"id":1,"op":"getName","type":"request"})", true},
        // Our own writer's exact bytes, and near misses that the exact reader must not take.
        Case{R"({"args":{},"id":0,"op":"","type":"request"})", true},
        Case{R"({"args":{},"id":4294967296,"op":"ping","type":"request"})", false},
        Case{R"({"args":{},"id":00,"op":"ping","type":"request"})", false},
        Case{R"({"args":{},"id":1e2,"op":"ping","type":"request"})", false},
        Case{R"({"args":{},"id":1,"op":"p\"ng","type":"request"})", false},
        Case{R"({"args":{},"id":1,"op":"ping","type":"request","type":"request"})", false},
        Case{R"({"args":{},"id":1,"op":"ping","type":"request"}})", false},
        Case{R"({"args":{},"id":1,"op":"ping","type":"request"} )", true},
        Case{R"({"args":{},"id":1,"op":"ping","type":"requests"})", false},
        Case{R"({"type":"request","op":"ping","id":4294967295})", true},
        Case{" {\n\"id\" : 0 ,\t\"op\":\"\", \"type\":\"request\",\"x\":null}\r\n", true},
        Case{R"({"args":{ },"id":7,"op":"getPID","type":"request","v":[1]})", true},
        Case{R"({"args":{},"id":7,"op":"getPID","type":"request","v":["a"]})", false},
        Case{R"({"args":{"category":"all"},"id":1,"op":"getInfo","type":"request"})", false},
        Case{R"({"id":4294967296,"op":"ping","type":"request"})", false},
        Case{R"({"id":01,"op":"ping","type":"request"})", false},
        Case{R"({"id":1.0,"op":"ping","type":"request"})", false},
        Case{R"({"id":-1,"op":"ping","type":"request"})", false},
        Case{R"({"id":1,"op":"p\u0069ng","type":"request"})", false},
        Case{"{\"id\":1,\"op\":\"gr\xC3\xBC\xC3\x9F\",\"type\":\"request\"}", false},
        Case{R"({"id":1,"id":2,"op":"ping","type":"request"})", false},
        Case{R"({"id":1,"op":"ping","type":"response"})", false},
        Case{R"({"id":1,"op":"ping"})", false},
        Case{R"({"id":1,"op":"ping","type":"request"} x)", false},
        Case{R"({"id":1,"op":"ping","type":"request")", false},
        Case{R"({"id":1,"op":"ping","type":"request",})", false},
        Case{R"({"id":1 "op":"ping","type":"request"})", false},
        Case{R"({"id":1,"op":ping,"type":"request"})", false},
        Case{R"({"id":1,"op":"ping","type":"request","x":tru})", false}, Case{"", false},
        Case{"[]", false}, Case{"{}", false}));

class FlatResponse : public testing::TestWithParam<Case> {};

TEST_P(FlatResponse, AgreesWithTheFullReaderOrLeavesItToIt) {
    const std::string payload = GetParam().payload;
    Response quick, full;
    // This verdict is settled before the text reader is tried below, so that reader can be held
    // against a flag already known to match.
    ASSERT_EQ(readFlatResponse(payload.data(), payload.size(), quick), GetParam().quick);
    // The text answer's own reader takes a subset, with the same result.
    uint32_t textId = 0;
    // The text comes back as a pointer and a length, with no promise of a terminating zero, so the
    // comparison below builds its string from both.
    const char* text = nullptr;
    std::size_t textSize = 0;
    // A false answer is fine for any case, since results such as numbers or null aren't texts. A
    // true answer has to agree with the table, the full path and the text itself.
    if (readExactTextResult(payload.data(), payload.size(), textId, text, textSize)) {
        // This is what makes it a subset: a payload the text reader takes but readFlatResponse
        // leaves alone fails here.
        ASSERT_TRUE(GetParam().quick);
        ASSERT_TRUE(fullResponse(payload, full));
        // The text reader has no output for ok, so its success has to mean ok was true.
        EXPECT_TRUE(full.ok);
        EXPECT_EQ(textId, full.id);
        EXPECT_EQ(Json(std::string(text, textSize)), full.result);
    }
    if (!GetParam().quick) return;
    ASSERT_TRUE(fullResponse(payload, full));
    EXPECT_EQ(quick.id, full.id);
    EXPECT_EQ(quick.ok, full.ok);
    EXPECT_EQ(quick.result, full.result);
    // Checked beside the value, so that a result that compares equal but is held as another Json
    // type is still noticed.
    EXPECT_EQ(quick.result.type(), full.result.type());
    // Compared for successes too: the case with id 8 has ok true and yet carries both an error and
    // a result, and both readers must treat the spare error alike.
    EXPECT_EQ(quick.error, full.error);
}

// Numbers are tried at their edges. As a result, 18446744073709551615 is the largest value of 64
// bits and goes quick, and the next one doesn't. The id 42949672950 is the largest 32-bit id with
// one more digit; in 32-bit arithmetic it would wrap to 4294967286 and look valid. One refused
// case has the usual end of a message, "type":"response"}, in the middle, which a search for that
// ending alone would misjudge. The lists and objects taken are [1,2] and {}, while [] and {"a":1}
// are left.
INSTANTIATE_TEST_SUITE_P(
    Messages, FlatResponse,
    testing::Values(
        Case{R"({"id":1,"ok":true,"result":"zlsample","type":"response"})", true},
        Case{R"({"id":1,"ok":true,"result":[1,2],"type":"response"})", true},
        Case{R"({"id":1,"ok":true,"result":"","type":"response"} )", true},
        Case{R"({"id":1,"ok":true,"result":"","type":"response"})", true},
        Case{R"({"id":1,"ok":true,"result":"a\"b","type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"a\\","type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"x","type":"response")", false},
        Case{R"({"id":1,"ok":true,"result":"x","type":"response"}})", false},
        Case{R"({"id":01,"ok":true,"result":"x","type":"response"})", false},
        Case{R"({"id":4294967295,"ok":true,"result":"x","type":"response"})", true},
        Case{R"({"id":42949672950,"ok":true,"result":"x","type":"response"})", false},
        Case{R"({"id":,"ok":true,"result":"x","type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"a","type":"response"}","type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"type":"response"})", false},
        Case{R"({"id":4294967296,"ok":true,"result":"x","type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"x","type":"response","ok":false})", false},
        Case{R"({"id":1,"ok":true,"result":"a\u0000","type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"x","type":"response"}x)", false},
        Case{R"({"id":2,"ok":true,"result":18446744073709551615,"type":"response"})", true},
        Case{R"({"id":3,"ok":true,"result":0,"type":"response"})", true},
        Case{R"({"id":4,"ok":true,"result":false,"type":"response"})", true},
        Case{R"({"id":5,"ok":true,"result":null,"type":"response"})", true},
        Case{R"({"id":6,"ok":true,"result":{},"type":"response"})", true},
        Case{R"({"error":"no such category: x","id":7,"ok":false,"type":"response"})", true},
        Case{R"({"error":"x","id":8,"ok":true,"result":"","type":"response"})", true},
        Case{R"({"id":9,"ok":false,"result":1,"error":"","type":"response"})", true},
        Case{R"({"id":1,"ok":true,"result":18446744073709551616,"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":-2,"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":2.5,"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":1e3,"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":[],"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":{"a":1},"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"result":"tab\there","type":"response"})", false},
        Case{"{\"id\":1,\"ok\":true,\"result\":\"a\xff\",\"type\":\"response\"}", false},
        Case{R"({"id":1,"ok":true,"type":"response"})", false},
        Case{R"({"id":1,"ok":false,"type":"response"})", false},
        Case{R"({"error":1,"id":1,"ok":false,"type":"response"})", false},
        Case{R"({"id":1,"ok":"yes","result":1,"type":"response"})", false},
        Case{R"({"id":1,"ok":true,"ok":true,"result":1,"type":"response"})", false},
        Case{R"({"message":"shutting down","type":"error"})", false},
        Case{R"({"id":1,"ok":true,"result":1,"type":"response"}})", false}));

// 96 hex digits make 48 bytes. The string is put in at run time because a Case holds a bare
// pointer and can't own a joined string.
const std::string kNoiseHex(96, 'a');

class FlatHello : public testing::TestWithParam<Case> {};

TEST_P(FlatHello, AgreesWithTheFullReaderOrLeavesItToIt) {
    // A copy that can be changed, unlike in the other table tests, because the placeholder is
    // replaced in it.
    std::string payload = GetParam().payload;
    const auto hole = payload.find('@');
    // Replaces a single "@", and no case has more than one. Cases without it, such as those with a
    // missing, empty or three-digit noise, go to the reader as written.
    if (hole != std::string::npos) payload.replace(hole, 1, kNoiseHex);
    Hello quick, full;
    ASSERT_EQ(readFlatHello(payload.data(), payload.size(), quick), GetParam().quick);
    if (!GetParam().quick) return;
    Json message;
    std::string error;
    ASSERT_TRUE(parsePayload(payload.data(), payload.size(), message, error));
    ASSERT_TRUE(parseHello(message, full, error));
    // The vectors are compared in order, so the versions [7,1,4294967295] must come back as listed
    // and not sorted.
    EXPECT_EQ(quick.versions, full.versions);
    // Covers the decoded bytes as well as the accepted case without noise, where both readers must
    // leave the same value.
    EXPECT_EQ(quick.noise, full.noise);
}

// "@" stands for the 96 hex digits of a handshake message.
INSTANTIATE_TEST_SUITE_P(
    Messages, FlatHello,
    testing::Values(
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":[2]})", true},
        Case{R"({"protocol":"zl-management","type":"hello","versions":[2]})", true},
        Case{R"({"noise":"","protocol":"zl-management","type":"hello","versions":[2]})", false},
        Case{R"({"type":"hello","versions":[ 7 , 1,4294967295 ],"noise":"@",)"
             R"("protocol":"zl-management","x":1})",
             true},
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":[]})", false},
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":[4294967296]})",
             false},
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":[1,2,3,4,5,)"
             R"(6,7,8,9]})",
             false},
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":[1,]})", false},
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":["1"]})", false},
        Case{R"({"noise":"@","protocol":"zl-management","type":"hello","versions":1})", false},
        Case{R"({"noise":"abc","protocol":"zl-management","type":"hello","versions":[1]})", false},
        Case{R"({"noise":"@","protocol":"other","type":"hello","versions":[1]})", false},
        Case{R"({"noise":"@","type":"hello","versions":[1]})", false},
        Case{R"({"noise":"@","protocol":"zl-management","type":"welcome","versions":[1]})",
             false}));

class FlatWelcome : public testing::TestWithParam<Case> {};

TEST_P(FlatWelcome, AgreesWithTheFullReaderOrLeavesItToIt) {
    const std::string payload = GetParam().payload;
    Welcome quick, full;
    ASSERT_EQ(readFlatWelcome(payload.data(), payload.size(), quick), GetParam().quick);
    if (!GetParam().quick) return;
    Json message;
    std::string error;
    ASSERT_TRUE(parsePayload(payload.data(), payload.size(), message, error));
    ASSERT_TRUE(parseWelcome(message, full, error));
    EXPECT_EQ(quick.version, full.version);
    // The accepted cases have auth "none" and no noise, so these last two comparisons make sure
    // the quick reader reports the same absence of a key as the full one.
    EXPECT_EQ(quick.authenticated, full.authenticated);
    EXPECT_EQ(quick.noise, full.noise);
}

// The version has the same 32-bit limit as an id: 4294967295 is read and 4294967296 isn't. Other
// messages that can arrive in place of a welcome, here a challenge and an error, must be refused
// too, so that the full path gets to tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Messages, FlatWelcome,
    testing::Values(Case{R"({"auth":"none","type":"welcome","version":1})", true},
                    Case{R"({"version":4294967295,"auth":"none","type":"welcome"})", true},
                    // The keyed welcome carries a handshake message: the full reader's.
                    Case{R"({"auth":"noise-ik","noise":"ab","type":"welcome","version":2})", false},
                    Case{R"({"auth":"other","type":"welcome","version":1})", false},
                    Case{R"({"auth":"none","type":"welcome","version":4294967296})", false},
                    Case{R"({"auth":"none","type":"welcome"})", false},
                    Case{R"({"auth":"none","type":"challenge","version":1})", false},
                    Case{R"({"message":"no common protocol version","type":"error"})", false}));

// What the two sides really send goes the quick way.
TEST(FlatMessages, ReadTheFramesBothSidesWrite) {
    std::string frame;
    ASSERT_TRUE(appendRequestFrame(frame, 42, "getName", Json::object()));
    Request request;
    // The frame string was empty before the append, so its payload begins right after the first
    // header.
    ASSERT_TRUE(readFlatRequest(frame.data() + kFrameHeaderBytes, frame.size() - kFrameHeaderBytes,
                                request));
    EXPECT_EQ(request.id, 42u);
    EXPECT_EQ(request.op, "getName");
    Hello hello;
    hello.versions = {2};
    // 48 raw bytes, which become the same 96 hex digits in length that the hello cases above use.
    hello.noise = std::string(48, '\xab');
    const std::string helloPayload = payloadOf(encodeFrame(makeHello(hello)));
    Hello helloBack;
    ASSERT_TRUE(readFlatHello(helloPayload.data(), helloPayload.size(), helloBack));
    EXPECT_EQ(helloBack.noise, hello.noise);
    // Not authenticated and without noise, because a keyed welcome is left to the full reader and
    // would fail the assertion below.
    const std::string welcomePayload =
        payloadOf(encodeFrame(makeWelcome(Welcome{2, false, std::string()})));
    Welcome welcomeBack;
    ASSERT_TRUE(readFlatWelcome(welcomePayload.data(), welcomePayload.size(), welcomeBack));
    EXPECT_EQ(welcomeBack.version, 2u);
    const std::string textPayload = payloadOf(encodeFrame(makeResult(44, "zlsample 1.0")));
    uint32_t textId = 0;
    const char* text = nullptr;
    std::size_t textSize = 0;
    // Here the text reader has to succeed, whereas the table test accepts a refusal. Without this
    // check it could refuse every payload and no test would notice.
    ASSERT_TRUE(
        readExactTextResult(textPayload.data(), textPayload.size(), textId, text, textSize));
    EXPECT_EQ(textId, 44u);
    EXPECT_EQ(std::string(text, textSize), "zlsample 1.0");
    // One value for each kind of result tried here: text, unsigned number, boolean and null.
    const Json results[] = {Json("zlsample"), Json(12345u), Json(true), Json(nullptr)};
    for (const Json& result : results) {
        const std::string payload = payloadOf(encodeFrame(makeResult(43, result)));
        // Declared inside the loop, so that a field the reader forgot to set can't pass with the
        // value of the round before.
        Response response;
        ASSERT_TRUE(readFlatResponse(payload.data(), payload.size(), response)) << payload;
        EXPECT_EQ(response.id, 43u);
        EXPECT_TRUE(response.ok);
        EXPECT_EQ(response.result, result);
    }
}

// Texts are read a word of eight bytes at a time: every byte value, at every place of a text of
// three words and a half (each place in a word, and the tail), is told plain or not exactly as
// one byte at a time would, by the exact reader and by the scanner alike. A quote, a backslash, a
// control character or a byte past ASCII taken as plain would be a text the full reader reads
// otherwise.
TEST(FlatMessages, EveryByteAtEveryPlaceOfATextIsJudgedAlike) {
    // An int, since a counter of one byte could never reach 256 and the loop wouldn't end.
    for (int c = 0; c < 256; ++c) {
        // 0x20 to 0x7e are 95 values; without the quote and the backslash, 93 remain plain. 0x7f
        // is ASCII but counts as not plain.
        const bool plain = c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        // Places 0 to 23 lie in the three whole words and 24 to 27 in the tail.
        for (std::size_t at = 0; at < 28; ++at) {
            std::string op(28, 'a');
            op[at] = static_cast<char>(c);
            // The first payload has the key order of the library's writer; the second starts with
            // type and has no args, so it can't match that layout and needs the scanner. With 256
            // values, 28 places and two layouts, 14336 payloads are read.
            for (const std::string& payload :
                 {R"({"args":{},"id":1,"op":")" + op + R"(","type":"request"})",
                  R"({"type":"request","id":1,"op":")" + op + R"("})"}) {
                Request request;
                const bool quick = readFlatRequest(payload.data(), payload.size(), request);
                // The expected answer comes from the rule above and not from the full path. A
                // quote at place 27, for example, ends the text one character early and leaves a
                // second quote where a comma or a brace has to follow, so the payload must be
                // refused.
                EXPECT_EQ(quick, plain) << "byte " << c << " at " << at << ": " << payload;
                if (quick) {
                    EXPECT_EQ(request.op, op);
                }
            }
        }
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
