/*
 * Checks the message layer of zlwire: building and parsing JSON messages, framing them, choosing a
 * version, looking up operations and converting operation records. Most round trips follow one
 * path: a make or ToJson function builds a tree, throughWire frames and decodes it, and the
 * matching reader fills a fresh struct that is compared with the source. The append functions
 * write frames straight to a string, so they are held byte for byte to encodeFrame of the same
 * message. Malformed input is given to the readers directly as JSON trees, and a table of such
 * cases also fixes the exact error texts. The tests share no mutable state and can run in any
 * order.
 */
#include "zlwire/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// Gives size bytes that count up from first and wrap after 0xff, since the cast keeps the low
// eight bits: counting(0xf0, 48) runs 0xf0 to 0xff and then 0x00 to 0x1f. The varied bytes make a
// lost, swapped or sign-extended byte visible where a constant fill would hide it.
std::string counting(uint8_t first, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i);
    return bytes;
}

// Every message goes through its frame and back, as it does on the wire.
Json throughWire(const Json& message) {
    const std::string frame = encodeFrame(message);
    FrameDecoder decoder;
    decoder.feed(frame.data(), frame.size());
    Json out;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. If decoding fails, the caller goes on with whatever out holds and the failure
    // is already recorded with the decoder's own text.
    EXPECT_EQ(decoder.next(out), FrameDecoder::Status::kMessage) << decoder.error();
    return out;
}

// Sends each handshake message through a frame and compares the fields that come back, with and
// without noise bytes.
TEST(Messages, HandshakeMessagesRoundTrip) {
    std::string error;
    // The empty string stands for "no noise" and must come back empty. parseHello refuses a
    // "noise" field that is present but empty (see hello_empty_noise), so makeHello has to leave
    // the field out in that case.
    for (const std::string& noise : {std::string(), counting(0, 48)}) {
        Hello hello;
        // The reader hands the list on as it was sent and does not judge it: chooseVersion would
        // find nothing to speak in {2, 7}, yet the message is valid.
        hello.versions = {2, 7};
        hello.noise = noise;
        Hello helloBack;
        const Json h = throughWire(makeHello(hello));
        EXPECT_EQ(messageType(h), MessageType::kHello);
        ASSERT_TRUE(parseHello(h, helloBack, error)) << error;
        EXPECT_EQ(helloBack.versions, hello.versions);
        EXPECT_EQ(helloBack.noise, hello.noise);
    }

    // The two cases pair the flag with the noise, as the format demands: a welcome with auth
    // "noise-ik" and no noise is refused (welcome_noise_missing). The second case starts at 0x80,
    // so its bytes all lie outside ASCII and would not survive as plain JSON text.
    for (const Welcome& welcome :
         {Welcome{2, false, std::string()}, Welcome{2, true, counting(0x80, 52)}}) {
        Welcome welcomeBack;
        ASSERT_TRUE(parseWelcome(throughWire(makeWelcome(welcome)), welcomeBack, error));
        EXPECT_EQ(welcomeBack.version, 2u);
        EXPECT_EQ(welcomeBack.authenticated, welcome.authenticated);
        EXPECT_EQ(welcomeBack.noise, welcome.noise);
    }

    ErrorMessage errorBack;
    ASSERT_TRUE(parseError(throughWire(makeError("authentication failed")), errorBack, error));
    EXPECT_EQ(errorBack.message, "authentication failed");
}

// Covers a request, its argument-less forms, a successful response and a failed one. The response
// reader fills result when ok is true and error when it is false.
TEST(Messages, RequestAndResponsesRoundTrip) {
    std::string error;
    Request request;
    // 4294967295 is the largest id that fits 32 bits; the next number, 4294967296, is refused in
    // request_id_too_big.
    ASSERT_TRUE(
        parseRequest(throughWire(makeRequest(4294967295u, "getInfo", Json{{"category", "build"}})),
                     request, error));
    EXPECT_EQ(request.id, 4294967295u);
    EXPECT_EQ(request.op, "getInfo");
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so a
    // comma inside them would otherwise split the macro's arguments.
    EXPECT_EQ(request.args, (Json{{"category", "build"}}));

    // No arguments, whether without the field or with an empty object: null.
    for (const Json& args : {Json(), Json::object()}) {
        Request noArgs;
        Json message{{"type", "request"}, {"id", 1}, {"op", "ping"}};
        if (!args.is_null()) message["args"] = args;
        ASSERT_TRUE(parseRequest(message, noArgs, error));
        EXPECT_TRUE(noArgs.args.is_null()) << message;
    }

    Response ok;
    // A null result is a valid answer and differs from a missing one: {"ok": true} without
    // "result" is refused in response_without_result.
    ASSERT_TRUE(parseResponse(throughWire(makeResult(3, nullptr)), ok, error));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.id, 3u);
    EXPECT_TRUE(ok.result.is_null());

    Response failed;
    ASSERT_TRUE(parseResponse(throughWire(makeFailure(4, "no such category: x")), failed, error));
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "no such category: x");
}

// Requests and answers are framed without building their tree; the bytes must be the tree's,
// whatever the texts hold (quotes, control characters, UTF-8, bytes that are not UTF-8).
TEST(Messages, DirectFramesMatchTheFramesOfTheMessages) {
    // The length 15 is given because the text holds a NUL after its first 11 bytes, where
    // construction from a C string would stop. The last entry has 160 bytes but needs 161 once its
    // quote is escaped, so a size check made on the unescaped length would show up here.
    const std::string texts[] = {"getName", "", "say \"hi\"\\", "tab\tnew\nline\x01\x7f",
                                 "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC",
                                 std::string("bad\xff\xfe utf-8\0nul", 15),
                                 // Around the lengths written in one piece on the stack.
                                 std::string(64, 'a'), std::string(65, 'b'), std::string(160, 'c'),
                                 std::string(161, 'd'), std::string(159, 'e') + "\""};
    // One value or more of each JSON kind, including the largest unsigned 64-bit number, a
    // negative one, a fraction, empty containers and a nested mix, because a result may be any of
    // them.
    const Json values[] = {Json("zlsample"),
                           Json(true),
                           Json(false),
                           Json(0u),
                           Json(4242u),
                           Json(18446744073709551615u),
                           Json(-7),
                           Json(2.5),
                           Json(nullptr),
                           Json::object(),
                           Json::array(),
                           Json{{"category", "build"}},
                           Json{{"k", {1, "two", {{"three", 3.0}}}}}};
    for (const std::string& text : texts) {
        // The existing content shows that the function appends: it must neither overwrite the
        // string nor count the prefix as part of the frame.
        std::string direct = "prefix";
        // Ids 7 and 4294967295 are the one-digit and ten-digit ends of the range, so the length in
        // the frame header has to follow the number of digits.
        ASSERT_TRUE(appendRequestFrame(direct, 7, text, Json::object()));
        EXPECT_EQ(direct, "prefix" + encodeFrame(makeRequest(7, text))) << text;
        direct.clear();
        // A read request's "no arguments" (null) goes out as the empty object.
        ASSERT_TRUE(appendRequestFrame(direct, 4294967295u, text, Json()));
        EXPECT_EQ(direct, encodeFrame(makeRequest(4294967295u, text))) << text;
        direct.clear();
        ASSERT_TRUE(appendResultFrame(direct, 8, Json(text)));
        EXPECT_EQ(direct, encodeFrame(makeResult(8, text))) << text;
        direct.clear();
        ASSERT_TRUE(appendResultFrame(direct, 4294967295u, Json(text)));
        EXPECT_EQ(direct, encodeFrame(makeResult(4294967295u, text))) << text;
    }
    for (const Json& value : values) {
        std::string direct;
        ASSERT_TRUE(appendResultFrame(direct, 4294967295u, value));
        EXPECT_EQ(direct, encodeFrame(makeResult(4294967295u, value))) << value;
        // Request arguments have to be an object (an array is refused in request_args_array), so
        // the other values are tried as results only.
        if (!value.is_object()) continue;
        direct.clear();
        ASSERT_TRUE(appendRequestFrame(direct, 0, "getInfo", value));
        EXPECT_EQ(direct, encodeFrame(makeRequest(0, "getInfo", value))) << value;
    }
}

// Holds the direct handshake writers to the same bytes as the tree versions, over noise present or
// absent and version lists of one and several entries.
TEST(Messages, DirectHandshakeFramesMatchTheFramesOfTheMessages) {
    Hello hello;
    // Starting at 0xf0 and wrapping past zero gives bytes such as 0xff, 0x00 and 0x0f, which show
    // whether the hex writer keeps leading zeros and treats high bytes as unsigned.
    for (const std::string& noise : {std::string(), counting(0xf0, 48)}) {
        hello.noise = noise;
        for (const std::vector<uint32_t>& versions :
             {std::vector<uint32_t>{2}, std::vector<uint32_t>{1, 2, 4294967295u}}) {
            hello.versions = versions;
            std::string direct;
            ASSERT_TRUE(appendHelloFrame(direct, hello));
            EXPECT_EQ(direct, encodeFrame(makeHello(hello)));
        }
    }
    for (const Welcome& welcome :
         {Welcome{2, false, std::string()}, Welcome{4294967295u, true, counting(1, 52)}}) {
        std::string direct;
        ASSERT_TRUE(appendWelcomeFrame(direct, welcome));
        EXPECT_EQ(direct, encodeFrame(makeWelcome(welcome)));
    }
}

// A message over the limit must return false without leaving a partial frame behind, since the
// string may already hold earlier frames waiting to be sent.
TEST(Messages, DirectFramesOverTheLimitLeaveTheOutputAlone) {
    std::string out = "kept";
    // The text alone is as long as the limit, so the quotes and fields around it are what push the
    // message over.
    EXPECT_FALSE(appendResultFrame(out, 1, Json(std::string(kMaxFrameBytes, 'x'))));
    EXPECT_FALSE(
        appendRequestFrame(out, 1, "doRequest", Json{{"body", std::string(kMaxFrameBytes, 'x')}}));
    // Here the operation name is the oversized part, so the limit has to cover the name as well as
    // the arguments.
    EXPECT_FALSE(appendRequestFrame(out, 1, std::string(kMaxFrameBytes, 'x'), Json::object()));
    EXPECT_EQ(out, "kept");
    // {"id":1,"ok":true,"result":"...","type":"response"} has 48 bytes around the text.
    EXPECT_TRUE(appendResultFrame(out, 1, Json(std::string(kMaxFrameBytes - 48, 'x'))));
    // The 4 is the length of "kept". The limit applies to the JSON payload alone, with the header
    // on top, and a payload of exactly kMaxFrameBytes is still accepted.
    EXPECT_EQ(out.size(), 4 + kFrameHeaderBytes + kMaxFrameBytes);
}

// Passes temporaries first, whose contents a reader may take over, and then a named message, which
// must be left intact.
TEST(Messages, MovingReadersGiveWhatTheCopyingReadersGive) {
    std::string error;
    Request request;
    ASSERT_TRUE(parseRequest(throughWire(makeRequest(5, "getInfo", Json{{"category", "all"}})),
                             request, error));
    EXPECT_EQ(request.args, (Json{{"category", "all"}}));
    Response response;
    ASSERT_TRUE(parseResponse(throughWire(makeResult(6, Json{{"a", "b"}})), response, error));
    EXPECT_EQ(response.result, (Json{{"a", "b"}}));
    // A named object is an lvalue, so parsing it has to copy. If the reader moved the result out,
    // keep["result"] would no longer be "kept" while response.result would still look right; that
    // is why both are checked.
    Json keep = makeResult(6, "kept");
    ASSERT_TRUE(parseResponse(keep, response, error));
    EXPECT_EQ(keep["result"], "kept");
    EXPECT_EQ(response.result, "kept");
}

// One row of the table of refused messages. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores. The parse pointer has the same type for
// every message kind, which lets rows for different readers share one table.
struct BadMessage {
    const char* name;
    Json message;
    bool (*parse)(const Json&, std::string&);
    const char* error;
};

// Adapts a typed reader to the signature in BadMessage by parsing into a local T that is then
// dropped; only the verdict and the error text matter. The signature of P also settles which
// overload of the reader is meant: the one taking a const Json&.
template <typename T, bool (*P)(const Json&, T&, std::string&)>
bool parseAs(const Json& message, std::string& error) {
    T out;
    return P(message, out, error);
}

const std::string kHex64(64, 'a');

class RejectedMessage : public testing::TestWithParam<BadMessage> {};

// Compares the whole error text, so rewording a message in a reader means changing the table too.
TEST_P(RejectedMessage, NamesTheFaultyField) {
    std::string error;
    EXPECT_FALSE(GetParam().parse(GetParam().message, error));
    EXPECT_EQ(error, GetParam().error);
}

// Apart from type_not_a_string, a row has one fault and otherwise usable fields, so the expected
// text shows which check refused it. That row lacks the other fields too, and its expected text
// requires the type to be checked first. The noise rows fail for different reasons under one text:
// "abc" has three digits and cannot form whole bytes, "" is empty, and 64 times 'z' has an even
// length but no hex digits. A new row needs the reader's exact text.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, RejectedMessage,
    testing::Values(
        BadMessage{"hello_as_request", Json{{"type", "hello"}, {"id", 1}, {"op", "x"}},
                   parseAs<Request, parseRequest>, "expected a \"request\" message"},
        BadMessage{"type_not_a_string", Json{{"type", 5}}, parseAs<Hello, parseHello>,
                   "expected a \"hello\" message"},
        BadMessage{"hello_other_protocol",
                   Json{{"type", "hello"}, {"protocol", "http"}, {"versions", {1}}},
                   parseAs<Hello, parseHello>,
                   "\"hello\" message has no valid \"protocol\" (zl-management)"},
        BadMessage{"hello_negative_version",
                   Json{{"type", "hello"}, {"protocol", "zl-management"}, {"versions", {-1}}},
                   parseAs<Hello, parseHello>,
                   "\"hello\" message has no valid \"versions\" (non-empty array of version "
                   "numbers)"},
        BadMessage{
            "hello_no_versions",
            Json{{"type", "hello"}, {"protocol", "zl-management"}, {"versions", Json::array()}},
            parseAs<Hello, parseHello>,
            "\"hello\" message has no valid \"versions\" (non-empty array of version "
            "numbers)"},
        BadMessage{"hello_odd_noise",
                   Json{{"type", "hello"},
                        {"protocol", "zl-management"},
                        {"versions", {2}},
                        {"noise", "abc"}},
                   parseAs<Hello, parseHello>,
                   "\"hello\" message has no valid \"noise\" (hex digits of a handshake message)"},
        BadMessage{
            "hello_empty_noise",
            Json{
                {"type", "hello"}, {"protocol", "zl-management"}, {"versions", {2}}, {"noise", ""}},
            parseAs<Hello, parseHello>,
            "\"hello\" message has no valid \"noise\" (hex digits of a handshake message)"},
        BadMessage{"welcome_noise_not_hex",
                   Json{{"type", "welcome"},
                        {"version", 3},
                        {"auth", "noise-ik"},
                        {"noise", std::string(64, 'z')}},
                   parseAs<Welcome, parseWelcome>,
                   "\"welcome\" message has no valid \"noise\" (hex digits of a handshake "
                   "message)"},
        BadMessage{"welcome_noise_missing",
                   Json{{"type", "welcome"}, {"version", 3}, {"auth", "noise-ik"}},
                   parseAs<Welcome, parseWelcome>,
                   "\"welcome\" message has no valid \"noise\" (hex digits of a handshake "
                   "message)"},
        BadMessage{"welcome_unknown_auth",
                   Json{{"type", "welcome"}, {"version", 1}, {"auth", "password"}},
                   parseAs<Welcome, parseWelcome>,
                   "\"welcome\" message has no valid \"auth\" (\"none\" or \"noise-ik\")"},
        BadMessage{"request_id_as_text", Json{{"type", "request"}, {"id", "1"}, {"op", "getName"}},
                   parseAs<Request, parseRequest>,
                   "\"request\" message has no valid \"id\" (a number)"},
        BadMessage{
            "request_id_too_big", Json{{"type", "request"}, {"id", 4294967296u}, {"op", "getName"}},
            parseAs<Request, parseRequest>, "\"request\" message has no valid \"id\" (a number)"},
        BadMessage{"request_args_array",
                   Json{{"type", "request"}, {"id", 1}, {"op", "getName"}, {"args", {1, 2}}},
                   parseAs<Request, parseRequest>,
                   "\"request\" message has no valid \"args\" (an object)"},
        BadMessage{"response_ok_as_number",
                   Json{{"type", "response"}, {"id", 1}, {"ok", 1}, {"result", true}},
                   parseAs<Response, parseResponse>,
                   "\"response\" message has no valid \"ok\" (true or false)"},
        BadMessage{"response_without_result", Json{{"type", "response"}, {"id", 1}, {"ok", true}},
                   parseAs<Response, parseResponse>,
                   "\"response\" message has no valid \"result\" (any value)"},
        BadMessage{"failure_without_text",
                   Json{{"type", "response"}, {"id", 1}, {"ok", false}, {"error", nullptr}},
                   parseAs<Response, parseResponse>,
                   "\"response\" message has no valid \"error\" (a text)"}),
    [](const testing::TestParamInfo<BadMessage>& info) { return info.param.name; });

// An operation's number is its index in kOperationNames, and the lookup must be the exact inverse.
// A name listed twice would fail at one of its two positions, as it can only map to one number.
TEST(Operations, EachNameHasItsOwnNumberAndNothingElseHasOne) {
    for (int i = 0; i < kOperationCount; ++i) {
        EXPECT_EQ(operationNumber(kOperationNames[i]), i) << kOperationNames[i];
    }
    // Near misses of real names: cut short, extended, in another case, or with a NUL inside. The
    // explicit lengths keep the NULs: the 8-byte "getName\0" would pass for "getName" if the
    // comparison stopped at the NUL, and "get\0ame" has the right length but one wrong byte.
    const std::string near[] = {"",
                                "get",
                                "getNam",
                                "getNamee",
                                "GetName",
                                "getname",
                                "getName ",
                                std::string("getName\0", 8),
                                std::string("get\0ame", 7),
                                "getPIDs",
                                "disconnectReceivers",
                                std::string(1000, 'g'),
                                "\xff\xfe"};
    for (const std::string& name : near) EXPECT_EQ(operationNumber(name), -1) << name;
}

// The order of the offered list does not matter and unknown higher numbers are passed over: {5, 3}
// gives 3. A return of 0 means no common version, so an offered 0 must not count as a match
// either.
TEST(Messages, ChoosesTheHighestCommonVersion) {
    EXPECT_EQ(chooseVersion({3}), 3u);
    EXPECT_EQ(chooseVersion({4, 1, 3, 2}), 4u);
    EXPECT_EQ(chooseVersion({3, 4}), 4u);
    EXPECT_EQ(chooseVersion({5, 3}), 3u);
    // Version 1 (a challenge and a proof) and version 2 (one key shared by every side) are no
    // longer spoken.
    EXPECT_EQ(chooseVersion({1}), 0u);
    // Both old numbers are still refused when offered beside unknown ones, as in {0, 2, 5, 9}.
    EXPECT_EQ(chooseVersion({2}), 0u);
    EXPECT_EQ(chooseVersion({0, 2, 5, 9}), 0u);
}

// The text must be decimal digits from end to end: no sign, space or prefix, and at least one
// digit. 18446744073709551616 is one past the largest value and would wrap to 0 if overflow went
// unnoticed.
TEST(Uint64Text, ReadsTheWholeRangeAndNothingElse) {
    uint64_t value = 0;
    ASSERT_TRUE(parseUint64Text("18446744073709551615", value));
    EXPECT_EQ(value, 18446744073709551615u);
    ASSERT_TRUE(parseUint64Text("0", value));
    EXPECT_EQ(value, 0u);
    for (const char* bad :
         {"18446744073709551616", "", "-1", "1 ", "0x10", "99999999999999999999"}) {
        EXPECT_FALSE(parseUint64Text(bad, value)) << bad;
    }
}

// What the monitor role may call and the first flight may carry: exactly the operations that
// change nothing. A name added to the table without a decision here fails.
TEST(Operations, OnlyThoseThatChangeNothingAreReadOnly) {
    // A name not listed here is expected to be read-only. An operation that alters state therefore
    // has to be added to this set, and isReadOnlyOperation must return false for it.
    const std::set<std::string> changing = {"shutdown",           "setLogLevel",
                                            "doRequest",          "disconnectSender",
                                            "disconnectReceiver", "setRevocationList"};
    for (const char* name : kOperationNames)
        EXPECT_EQ(isReadOnlyOperation(name), changing.count(name) == 0) << name;
    // Unknown names count as not read-only, so a misspelt or extended name is never let through as
    // harmless.
    for (const char* name : {"", "getname", "nosuch", "getName ", "shutdownX"})
        EXPECT_FALSE(isReadOnlyOperation(name)) << name;
}

// Round-trips both record types with values picked to expose a lost or swapped field.
TEST(Operations, ConnectionsAndInfoRoundTrip) {
    ConnectionsRecord connections;
    // The first id is the largest 64-bit value. Ids travel as decimal text, which keeps it exact
    // even for JSON readers that hold numbers as doubles and lose precision above 2^53.
    connections.senders.push_back({"feed-out", "10.0.0.5", 4100, 18446744073709551615u, 2});
    ReceiverRecord receiver;
    receiver.name = "feed-in";
    receiver.firstId = 12;
    receiver.secondId = 34;
    // The two flags are given opposite values so that mixing them up would be noticed.
    receiver.slow = true;
    receiver.disconnectIfSlow = false;
    receiver.listeningOn = {"a", "b"};
    connections.receivers.push_back(receiver);

    ConnectionsRecord back;
    std::string error;
    ASSERT_TRUE(connectionsFromJson(throughWire(connectionsToJson(connections)), back, error))
        << error;
    ASSERT_EQ(back.senders.size(), 1u);
    EXPECT_EQ(back.senders[0].fromHost, "10.0.0.5");
    EXPECT_EQ(back.senders[0].fromPort, 4100);
    EXPECT_EQ(back.senders[0].firstId, 18446744073709551615u);
    ASSERT_EQ(back.receivers.size(), 1u);
    EXPECT_EQ(back.receivers[0].secondId, 34u);
    EXPECT_TRUE(back.receivers[0].slow);
    EXPECT_FALSE(back.receivers[0].disconnectIfSlow);
    EXPECT_EQ(back.receivers[0].listeningOn, (std::vector<std::string>{"a", "b"}));

    // The quotes inside the value need escaping on the wire, and a pair with an empty key and
    // empty value is legal and must not be dropped.
    InfoRecord info{"build", {{"compiler", "gcc \"12\""}, {"", ""}}};
    InfoRecord infoBack;
    ASSERT_TRUE(infoFromJson(throughWire(infoToJson(info)), infoBack, error)) << error;
    EXPECT_EQ(infoBack.category, "build");
    EXPECT_EQ(infoBack.tuples, info.tuples);
}

// The client hands the records' texts out as C strings: a NUL in any of them is refused rather
// than cutting the text short unseen.
TEST(Operations, RecordsRefuseANulInAnyText) {
    // The length is needed to get all three bytes; without it the string would end at "a" and test
    // nothing.
    const std::string nul("a\0b", 3);
    ConnectionsRecord base;
    base.senders.push_back(ConnectionRecord{"s", "h", 1, 2, 3});
    ReceiverRecord receiver;
    receiver.name = "r";
    receiver.listeningOn = {"x", "y"};
    base.receivers.push_back(receiver);
    // Each case spoils one text of an otherwise valid record. The last one picks the second
    // listeningOn entry, so checking only the first element of the list would not be enough.
    const std::vector<std::function<void(ConnectionsRecord&)>> connectionCases = {
        [&](ConnectionsRecord& c) { c.senders[0].name = nul; },
        [&](ConnectionsRecord& c) { c.senders[0].fromHost = nul; },
        [&](ConnectionsRecord& c) { c.receivers[0].name = nul; },
        [&](ConnectionsRecord& c) { c.receivers[0].listeningOn[1] = nul; },
    };
    std::string error;
    for (std::size_t i = 0; i < connectionCases.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh copy for each case keeps an earlier NUL from causing the refusal of a later one.
        ConnectionsRecord changed = base;
        connectionCases[i](changed);
        ConnectionsRecord back;
        // Without this, the text left by the previous case would satisfy the comparison below even
        // if the reader set no error.
        error.clear();
        EXPECT_FALSE(connectionsFromJson(throughWire(connectionsToJson(changed)), back, error));
        EXPECT_EQ(error, kNulInTextError);
    }
    // The NUL sits in turn in the category, in the key of the second tuple and in a value.
    const InfoRecord infoCases[] = {
        {nul, {{"k", "v"}}}, {"c", {{"k", "v"}, {nul, "v"}}}, {"c", {{"k", nul}}}};
    for (const InfoRecord& info : infoCases) {
        InfoRecord back;
        error.clear();
        EXPECT_FALSE(infoFromJson(throughWire(infoToJson(info)), back, error));
        EXPECT_EQ(error, kNulInTextError);
    }
    // Other control characters pass as they came: the caller shows them.
    InfoRecord controls{"c", {{"k", "\x1b[2J\x7f"}}};
    InfoRecord back;
    ASSERT_TRUE(infoFromJson(throughWire(infoToJson(controls)), back, error)) << error;
    EXPECT_EQ(back.tuples, controls.tuples);
}

// Feeds the readers results and arguments that are well-formed JSON but break the expected shape.
// Only the refusal is checked here, not its text.
TEST(Operations, RejectMalformedResultsAndArguments) {
    ConnectionsRecord connections;
    std::string error;
    // 70000 is above 65535, the highest port; cut to 16 bits it would quietly become 4464.
    const Json badPort = Json{{"senders",
                               {{{"name", "s"},
                                 {"fromHost", ""},
                                 {"fromPort", 70000},
                                 {"firstId", "1"},
                                 {"secondId", "2"}}}},
                              {"receivers", Json::array()}};
    EXPECT_FALSE(connectionsFromJson(badPort, connections, error));
    // Ids have to be text, so the plain number 1 is refused although its value would fit.
    const Json numericId = Json{
        {"senders",
         {{{"name", "s"}, {"fromHost", ""}, {"fromPort", 0}, {"firstId", 1}, {"secondId", "2"}}}},
        {"receivers", Json::array()}};
    EXPECT_FALSE(connectionsFromJson(numericId, connections, error));
    // "receivers" is required even if there are none: an empty list has to be sent as an empty
    // array.
    EXPECT_FALSE(connectionsFromJson(Json{{"senders", Json::array()}}, connections, error));

    InfoRecord info;
    // The tuple has a key but no value.
    EXPECT_FALSE(infoFromJson(Json{{"category", "c"}, {"tuples", {{{"key", "k"}}}}}, info, error));

    uint64_t first = 0, second = 0;
    std::string reason;
    ASSERT_TRUE(parseDisconnectArgs(disconnectArgs(12, 34, "why"), first, second, reason, error));
    EXPECT_EQ(first, 12u);
    EXPECT_EQ(second, 34u);
    EXPECT_EQ(reason, "why");
    // The ids in the arguments are unsigned decimal text as well, so "-1" is refused instead of
    // wrapping to the largest id.
    EXPECT_FALSE(parseDisconnectArgs(Json{{"firstId", "-1"}, {"secondId", "2"}, {"reason", ""}},
                                     first, second, reason, error));

    std::string type, body;
    std::vector<std::string> list;
    // An empty body is a valid argument and is not treated as missing.
    ASSERT_TRUE(parseRequestArgs(requestArgs("echo", {"a", "b"}, ""), type, list, body, error));
    EXPECT_EQ(type, "echo");
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    // The entries of "args" must be texts; a number among them makes the whole parse fail.
    EXPECT_FALSE(parseRequestArgs(Json{{"requestType", "echo"}, {"args", {1}}, {"body", ""}}, type,
                                  list, body, error));
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
