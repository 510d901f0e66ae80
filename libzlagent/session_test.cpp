#include "libzlagent/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;

std::string frameOf(const Json& message) {
    return encodeFrame(message);
}

std::string helloFrame(std::vector<uint32_t> versions = {kProtocolVersion}) {
    return frameOf(makeHello(Hello{std::move(versions), std::string()}));
}

// Everything the session sent, as messages.
std::vector<Json> decodeAll(const std::string& bytes) {
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    std::vector<Json> messages;
    Json m;
    while (decoder.next(m) == FrameDecoder::Status::kMessage) messages.push_back(m);
    EXPECT_FALSE(decoder.failed()) << decoder.error();
    return messages;
}

std::string errorText(const std::string& bytes) {
    auto messages = decodeAll(bytes);
    if (messages.size() != 1 || messageType(messages[0]) != MessageType::kError) return "";
    ErrorMessage e;
    std::string error;
    EXPECT_TRUE(parseError(messages[0], e, error));
    return e.message;
}

TEST(SessionTest, WithoutKeyWelcomesAndQueuesRequestsInOrder) {
    std::string key;
    Session s(key);
    std::string out;
    std::string input =
        helloFrame() + frameOf(makeRequest(1, "getName")) + frameOf(makeRequest(2, "getPID"));
    // One byte at a time: the session must not depend on how the stream is cut.
    for (char byte : input) s.feed(&byte, 1, out);

    auto messages = decodeAll(out);
    ASSERT_EQ(messages.size(), 1u);
    Welcome w;
    std::string error;
    ASSERT_TRUE(parseWelcome(messages[0], w, error)) << error;
    EXPECT_EQ(w.version, 2u);
    EXPECT_FALSE(w.authenticated);
    Request r;
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.op, "getName");
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.op, "getPID");
    EXPECT_FALSE(s.nextRequest(r));
    EXPECT_TRUE(s.established());
}

// The client's side of the keyed handshake, scripted.
class KeyedClient {
  public:
    explicit KeyedClient(const std::string& key, std::vector<uint32_t> versions = {2},
                         const std::vector<uint32_t>& prologueVersions = {},
                         const noise::KeyPair& ephemeral = noise::KeyPair::generate())
        : versions_(std::move(versions)),
          handshake_(noise::Handshake::Role::kInitiator, channelKey(key),
                     handshakePrologue(prologueVersions.empty() ? versions_ : prologueVersions),
                     ephemeral) {}

    std::string hello() {
        Hello hello{versions_, std::string()};
        EXPECT_TRUE(handshake_.writeMessage(std::string(), hello.noise));
        return frameOf(makeHello(hello));
    }
    // Completes the handshake from the component's output; false when its welcome does not.
    bool welcome(const std::string& componentBytes) {
        const std::vector<Json> messages = decodeAll(componentBytes);
        Welcome w;
        std::string error, payload;
        uint32_t version = 0;
        if (messages.size() != 1 || !parseWelcome(messages[0], w, error) || !w.authenticated ||
            !handshake_.readMessage(w.noise, payload) || !readVersionPayload(payload, version) ||
            version != w.version)
            return false;
        channel = SecureChannel(handshake_.transportKeys());
        return true;
    }
    std::string seal(const Json& message) {
        std::string frame = frameOf(message);
        EXPECT_TRUE(channel.seal(frame, 0));
        return frame;
    }
    // The message of one sealed frame from the component.
    Json open(const std::string& bytes) {
        FrameDecoder decoder;
        decoder.setMaxFrameBytes(kMaxSealedFrameBytes);
        decoder.feed(bytes.data(), bytes.size());
        std::string payload, error;
        Json message;
        if (decoder.nextPayload(payload) != FrameDecoder::Status::kMessage ||
            !channel.open(payload) || !parsePayload(payload.data(), payload.size(), message, error))
            return nullptr;
        return message;
    }

    SecureChannel channel;

  private:
    std::vector<uint32_t> versions_;
    noise::Handshake handshake_;
};

TEST(SessionTest, RightKeyCompletesTheHandshakeAndEveryFrameAfterItIsSealed) {
    std::string key = "example-key";
    Session s(key);
    KeyedClient client(key);
    std::string out;
    const std::string hello = client.hello();
    s.feed(hello.data(), hello.size(), out);
    ASSERT_TRUE(client.welcome(out)) << out;
    EXPECT_TRUE(s.established());
    EXPECT_TRUE(s.authenticated());

    out.clear();
    std::string requests = client.seal(makeRequest(1, "getName"));
    requests += client.seal(makeRequest(2, "getPID"));
    s.feed(requests.data(), requests.size(), out);
    EXPECT_TRUE(out.empty()) << s.failure();
    Request r;
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.op, "getName");
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.op, "getPID");

    // An answer the agent writes is sealed in place; only the client's keys open it.
    ASSERT_TRUE(appendResultFrame(out, 2, 4321));
    ASSERT_TRUE(s.seal(out, 0));
    EXPECT_EQ(out.find("4321"), std::string::npos);
    EXPECT_EQ(client.open(out), makeResult(2, 4321));
}

TEST(SessionTest, RefusedHandshakesEndTheSession) {
    const std::string key = "example-key";
    struct Case {
        const char* what;
        std::string hello;
        std::string expected;
    };
    const Case cases[] = {
        {"wrong key", KeyedClient("other-key").hello(), "authentication failed: wrong key"},
        {"client without a key", helloFrame(),
         "authentication required: this component accepts only clients that hold its "
         "management key"},
        // A hello whose versions were changed on the way no longer matches its handshake.
        {"versions altered on the way", KeyedClient(key, {2}, {2, 3}).hello(),
         "authentication failed: wrong key"},
        {"version 1 only", helloFrame({1}),
         "no common protocol version: the component speaks version 2"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Session s(key);
        std::string out;
        s.feed(test.hello.data(), test.hello.size(), out);
        EXPECT_EQ(errorText(out), test.expected);
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_FALSE(s.authenticated());
        // Nothing after the refusal is looked at.
        std::string more = frameOf(makeRequest(2, "getName")), ignored;
        s.feed(more.data(), more.size(), ignored);
        EXPECT_TRUE(ignored.empty());
        Request r;
        EXPECT_FALSE(s.nextRequest(r));
    }
}

// After the handshake nothing but the client's own frames, each once and in order, is acted on.
TEST(SessionTest, TamperedFramesAreNeverRun) {
    const std::string key = "example-key";
    struct Case {
        const char* what;
        // What reaches the component after the hello, given the client's sealed requests.
        std::string (*input)(const std::string& first, const std::string& second);
        uint32_t runs;  // requests queued before the fault
    };
    const Case cases[] = {
        {"altered",
         [](const std::string& first, const std::string&) {
             std::string bytes = first;
             bytes[bytes.size() - 20] ^= 0x40;
             return bytes;
         },
         0},
        {"replayed", [](const std::string& first, const std::string&) { return first + first; }, 1},
        {"reordered",
         [](const std::string& first, const std::string& second) { return second + first; }, 0},
        {"plain request injected",
         [](const std::string& first, const std::string&) {
             return first + frameOf(makeRequest(7, "shutdown", Json{{"reason", "forged"}}));
         },
         1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Session s(key);
        KeyedClient client(key);
        std::string out;
        const std::string hello = client.hello();
        s.feed(hello.data(), hello.size(), out);
        ASSERT_TRUE(client.welcome(out));
        const std::string first = client.seal(makeRequest(1, "getName"));
        const std::string second = client.seal(makeRequest(2, "setLogLevel", {{"level", "OFF"}}));
        const std::string input = test.input(first, second);
        out.clear();
        s.feed(input.data(), input.size(), out);
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_EQ(s.failure(),
                  "a frame failed authentication: it was altered, injected, replayed or "
                  "reordered, or one before it was lost");
        Request r;
        for (uint32_t i = 0; i < test.runs; ++i) {
            ASSERT_TRUE(s.nextRequest(r));
            EXPECT_EQ(r.op, "getName");
        }
        EXPECT_FALSE(s.nextRequest(r));
        // The error goes out once the requests before the fault are answered, sealed.
        s.appendFarewell(out);
        const Json farewell = client.open(out);
        EXPECT_EQ(farewell.value("message", ""), s.failure()) << farewell;
    }
}

// A recorded hello can be replayed (the handshake's first message carries nothing secret), but
// the replayer lacks the client's ephemeral key: nothing it sends afterwards is accepted.
TEST(SessionTest, AReplayedHelloGivesTheReplayerNothing) {
    const std::string key = "example-key";
    KeyedClient client(key);
    const std::string hello = client.hello();
    Session first(key);
    std::string out;
    first.feed(hello.data(), hello.size(), out);
    ASSERT_TRUE(client.welcome(out));
    const std::string recorded = client.seal(makeRequest(1, "shutdown", {{"reason", "x"}}));

    Session replayed(key);
    out.clear();
    replayed.feed(hello.data(), hello.size(), out);
    replayed.feed(recorded.data(), recorded.size(), out);
    EXPECT_EQ(replayed.state(), Session::State::kClosing);
    Request r;
    EXPECT_FALSE(replayed.nextRequest(r));
}

TEST(SessionTest, RequestsBeforeAFaultAreQueuedAndTheErrorWaitsForTheirAnswers) {
    std::string key;
    Session s(key);
    std::string out;
    const std::string input = helloFrame() +
                              frameOf(makeRequest(1, "setLogLevel", {{"level", "TRACE"}})) +
                              frameOf(makeRequest(2, "getName")) + std::string("\0\0\0\0", 4);
    s.feed(input.data(), input.size(), out);
    EXPECT_EQ(s.state(), Session::State::kClosing);
    EXPECT_EQ(s.failure(), "malformed message: empty frame");
    ASSERT_EQ(decodeAll(out).size(), 1u);  // the welcome; the error waits
    Request r;
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.op, "setLogLevel");
    out.clear();
    s.appendFarewell(out);
    EXPECT_TRUE(out.empty()) << "one request is still queued";
    ASSERT_TRUE(s.nextRequest(r));
    EXPECT_EQ(r.op, "getName");
    s.appendFarewell(out);
    EXPECT_EQ(errorText(out), "malformed message: empty frame");
    out.clear();
    s.appendFarewell(out);
    EXPECT_TRUE(out.empty()) << "the error goes out once";
}

TEST(SessionTest, BrokenStreamsAreAnsweredWithAnErrorAndClosed) {
    std::string tooLong("\x00\x10\x00\x01", 4);  // 1 MiB + 1
    std::string zero("\x00\x00\x00\x00", 4);
    std::string notJson = std::string("\x00\x00\x00\x05", 4) + "hello";
    std::string array = std::string("\x00\x00\x00\x02", 4) + "[]";
    struct Case {
        const char* what;
        std::string input;
        std::string expected;  // start of the error text
    };
    const Case cases[] = {
        {"oversized length prefix", tooLong, "malformed message"},
        {"zero length", zero, "malformed message"},
        {"not JSON", notJson, "malformed message"},
        {"JSON that is no object", array, "malformed message"},
        {"request before hello", frameOf(makeRequest(1, "getName")), "expected hello"},
        {"no common version", helloFrame({7, 9}), "no common protocol version"},
        {"second hello", helloFrame() + helloFrame(), "bad request"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::string key;
        Session s(key);
        std::string out;
        s.feed(test.input.data(), test.input.size(), out);
        auto messages = decodeAll(out);
        ASSERT_FALSE(messages.empty());
        ErrorMessage e;
        std::string error;
        ASSERT_TRUE(parseError(messages.back(), e, error)) << messages.back().dump();
        EXPECT_EQ(e.message.rfind(test.expected, 0), 0u) << e.message;
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_EQ(s.failure(), e.message);
    }
}

std::string rawFrame(const std::string& payload) {
    const auto size = static_cast<uint32_t>(payload.size());
    return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)} +
           payload;
}

// Requests as their bytes arrive after the welcome: which are taken, with what id and op, and
// which end the connection with which text. An ok:false answer needs the request's id, so a
// request whose id cannot be read is a protocol error, never a failed operation.
TEST(SessionTest, RequestsAreTakenOrRefusedAsTheProtocolDocumentSays) {
    const std::string badId = "bad request: \"request\" message has no valid \"id\" (a number)";
    const std::string notJson = "malformed message: message is not valid JSON";
    const std::string notRequest = "bad request: expected a \"request\" message";
    struct Case {
        const char* what;
        std::string payload;
        std::string failure;  // empty: taken
        uint32_t id;
        std::string op;
    } const cases[] = {
        {"id 0, args left out", R"({"id":0,"op":"ping","type":"request"})", "", 0, "ping"},
        {"the largest id", R"({"id":4294967295,"op":"ping","type":"request"})", "", 4294967295u,
         "ping"},
        {"id -0 is 0", R"({"id":-0,"op":"ping","type":"request"})", "", 0, "ping"},
        {"id 1.0", R"({"id":1.0,"op":"ping","type":"request"})", badId, 0, ""},
        {"id 1e0", R"({"id":1e0,"op":"ping","type":"request"})", badId, 0, ""},
        {"id as a text", R"({"id":"1","op":"ping","type":"request"})", badId, 0, ""},
        {"id -1", R"({"id":-1,"op":"ping","type":"request"})", badId, 0, ""},
        {"id 4294967296", R"({"id":4294967296,"op":"ping","type":"request"})", badId, 0, ""},
        {"id beyond 64 bits", R"({"id":18446744073709551616,"op":"ping","type":"request"})", badId,
         0, ""},
        {"id beyond a double", R"({"id":1e400,"op":"ping","type":"request"})", notJson, 0, ""},
        {"id twice: the last counts", R"({"id":1,"id":2,"op":"ping","type":"request"})", "", 2,
         "ping"},
        {"op twice: the last counts", R"({"id":1,"op":"shutdown","op":"ping","type":"request"})",
         "", 1, "ping"},
        {"a byte order mark at the start",
         "\xEF\xBB\xBF"
         R"({"id":3,"op":"ping","type":"request"})",
         "", 3, "ping"},
        {"a byte order mark after a blank",
         " \xEF\xBB\xBF"
         R"({"id":3,"op":"ping","type":"request"})",
         notJson, 0, ""},
        {"a lone surrogate escape", R"({"id":1,"op":"ping\ud800","type":"request"})", notJson, 0,
         ""},
        {"an escaped surrogate pair", R"({"id":1,"op":"\ud83d\ude00","type":"request"})", "", 1,
         "\xF0\x9F\x98\x80"},
        {"unknown keys are ignored",
         R"({"extra":[1,{"a":null}],"id":5,"op":"ping","type":"request","v":3})", "", 5, "ping"},
        {"args an array", R"({"args":[],"id":1,"op":"ping","type":"request"})",
         "bad request: \"request\" message has no valid \"args\" (an object)", 0, ""},
        {"op missing", R"({"id":1,"type":"request"})",
         "bad request: \"request\" message has no valid \"op\" (a text)", 0, ""},
        {"a response", R"({"id":1,"ok":true,"result":1,"type":"response"})", notRequest, 0, ""},
        {"an error", R"({"message":"bye","type":"error"})", notRequest, 0, ""},
        {"a second hello", R"({"protocol":"zl-management","type":"hello","versions":[2]})",
         notRequest, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string key;
        Session s(key);
        std::string out;
        const std::string input = helloFrame() + rawFrame(c.payload);
        s.feed(input.data(), input.size(), out);
        EXPECT_EQ(s.failure(), c.failure);
        Request r;
        if (!c.failure.empty()) {
            EXPECT_FALSE(s.nextRequest(r));
            const std::vector<Json> sent = decodeAll(out);
            ASSERT_EQ(sent.size(), 2u);  // the welcome, then the error
            EXPECT_EQ(sent[1], makeError(c.failure));
            continue;
        }
        ASSERT_TRUE(s.nextRequest(r));
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.op, c.op);
        EXPECT_TRUE(r.args.is_null());  // no arguments
    }
}

// The hello as it arrives: the version chosen, or the plain refusal.
TEST(SessionTest, HellosAreAnsweredAsTheProtocolDocumentSays) {
    const std::string badVersions =
        "expected hello: \"hello\" message has no valid \"versions\" (non-empty array of version "
        "numbers)";
    const std::string badNoise =
        "expected hello: \"hello\" message has no valid \"noise\" (hex digits of a handshake "
        "message)";
    const std::string wrongKey = "authentication failed: wrong key";
    const std::string m1(2 * noise::kEmptyMessageBytes, 'a');
    // Message 1 made with the right key, but carrying a payload the protocol does not have.
    std::string withPayload;
    {
        noise::Handshake client(noise::Handshake::Role::kInitiator, channelKey("example-key"),
                                handshakePrologue({2}), noise::KeyPair::generate());
        std::string message;
        EXPECT_TRUE(client.writeMessage("x", message));
        withPayload = toHex(message.data(), message.size());
    }
    auto hello = [](const std::string& versions, const std::string& noise = "") {
        return std::string("{") + (noise.empty() ? "" : "\"noise\":\"" + noise + "\",") +
               R"("protocol":"zl-management","type":"hello","versions":)" + versions + "}";
    };
    struct Case {
        const char* what;
        std::string key;
        std::string payload;
        std::string failure;  // empty: welcomed
        uint32_t version;
    } const cases[] = {
        {"several versions: the highest spoken", "", hello("[3,2,1]"), "", 2},
        {"a version twice", "", hello("[2,2]"), "", 2},
        {"no version", "", hello("[]"), badVersions, 0},
        {"a version as a text", "", hello(R"(["2"])"), badVersions, 0},
        {"a version with a fraction", "", hello("[2.0]"), badVersions, 0},
        {"a version beyond 32 bits", "", hello("[2,4294967296]"), badVersions, 0},
        {"only version 1", "", hello("[1]"),
         "no common protocol version: the component speaks version 2", 0},
        {"another protocol", "", R"({"protocol":"zl","type":"hello","versions":[2]})",
         "expected hello: \"hello\" message has no valid \"protocol\" (zl-management)", 0},
        {"a request first", "", R"({"id":1,"op":"ping","type":"request"})",
         "expected hello: expected a \"hello\" message", 0},
        {"noise of odd length", "", hello("[2]", "abc"), badNoise, 0},
        {"noise that is no hex", "", hello("[2]", "zz"), badNoise, 0},
        {"noise over 128 bytes", "", hello("[2]", std::string(2 * 129, 'a')), badNoise, 0},
        // A component without a key welcomes a client that offers a handshake without one; the
        // client refuses that answer itself.
        {"noise to a component without a key", "", hello("[2]", m1), "", 2},
        {"a keyed component, noise that does not open", "example-key", hello("[2]", m1), wrongKey,
         0},
        {"a keyed component, a short message 1", "example-key", hello("[2]", m1.substr(2)),
         wrongKey, 0},
        {"a keyed component, message 1 with a payload", "example-key", hello("[2]", withPayload),
         wrongKey, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.key);
        std::string out;
        const std::string input = rawFrame(c.payload);
        s.feed(input.data(), input.size(), out);
        EXPECT_EQ(s.failure(), c.failure);
        const std::vector<Json> sent = decodeAll(out);  // plain: no keys exist yet
        ASSERT_EQ(sent.size(), 1u);
        if (!c.failure.empty()) {
            EXPECT_EQ(sent[0], makeError(c.failure));
            continue;
        }
        EXPECT_EQ(sent[0], makeWelcome(Welcome{c.version, false, std::string()}));
    }
}

// The texts the protocol document lists in its table of the faults a component finds (the last
// column), read from the document itself.
std::set<std::string> documentedFaultTexts() {
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/management-protocol.md");
    EXPECT_TRUE(in) << "cannot read docs/management-protocol.md under " << ZL_SOURCE_DIR;
    std::set<std::string> texts;
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inSection = line == "## Protocol errors and failed operations";
        if (!inSection || line.size() < 4 || line.compare(line.size() - 2, 2, " |") != 0) continue;
        const std::size_t end = line.size() - 2;
        const std::size_t start = line.rfind(" | ", end - 1);
        if (start != std::string::npos) texts.insert(line.substr(start + 3, end - start - 3));
    }
    return texts;
}

// Faults a third party had to guess the text of: each ends the session with the text the
// document's table gives.
TEST(SessionTest, FaultsEndTheSessionWithTheTextTheDocumentLists) {
    const std::set<std::string> documented = documentedFaultTexts();
    ASSERT_FALSE(documented.empty());
    const std::string key = "example-key";
    const std::string frameFailed =
        "a frame failed authentication: it was altered, injected, replayed or reordered, or one "
        "before it was lost";
    // An ephemeral key of small order: message 1 authenticates (the client holds the key), but
    // no shared secret can come of it.
    noise::KeyPair smallOrder;
    smallOrder.privateKey[0] = 1;
    struct Case {
        const char* what;
        std::string key;
        // What the client sends after its hello, given its keyed client (null without a key).
        std::string (*after)(KeyedClient* client);
        std::string hello;  // empty: the client's own
        std::string failure;
    } const cases[] = {
        {"a request without \"type\"", "",
         [](KeyedClient*) { return rawFrame(R"({"id":1,"op":"ping"})"); }, "",
         "bad request: expected a \"request\" message"},
        {"a hello without \"type\"", "", nullptr,
         rawFrame(R"({"protocol":"zl-management","versions":[2]})"),
         "expected hello: expected a \"hello\" message"},
        {"a sealed payload of 16 bytes: an empty message, sealed", key,
         [](KeyedClient* client) {
             std::string frame = rawFrame("");
             EXPECT_TRUE(client->channel.seal(frame, 0));
             return frame;
         },
         "", "malformed message: message is not valid JSON"},
        {"a sealed payload of 16 bytes that does not open", key,
         [](KeyedClient*) { return rawFrame(std::string(16, 'x')); }, "", frameFailed},
        {"a sealed payload of 1 byte", key, [](KeyedClient*) { return rawFrame("x"); }, "",
         frameFailed},
        {"message 1 with an ephemeral key of small order", key, nullptr,
         KeyedClient(key, {2}, {}, smallOrder).hello(), "authentication failed: wrong key"},
        {"a malformed noise to a component without a key", "", nullptr,
         rawFrame(R"({"noise":"abc","protocol":"zl-management","type":"hello","versions":[2]})"),
         "expected hello: \"hello\" message has no valid \"noise\" (hex digits of a handshake "
         "message)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.key);
        KeyedClient client(key);
        std::string out;
        const std::string hello = !c.hello.empty() ? c.hello
                                  : c.key.empty()  ? helloFrame()
                                                   : client.hello();
        s.feed(hello.data(), hello.size(), out);
        if (c.after != nullptr) {
            ASSERT_TRUE(s.established()) << s.failure();
            if (!c.key.empty()) {
                ASSERT_TRUE(client.welcome(out));
            }
            const std::string more = c.after(c.key.empty() ? nullptr : &client);
            s.feed(more.data(), more.size(), out);
        }
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_EQ(s.failure(), c.failure);
        EXPECT_EQ(documented.count(s.failure()), 1u)
            << "docs/management-protocol.md does not list \"" << s.failure() << "\"";
    }
}

TEST(SessionTest, AHalfFrameIsHeldUntilComplete) {
    std::string key;
    Session s(key);
    std::string out;
    std::string hello = helloFrame();
    s.feed(hello.data(), hello.size() - 3, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(s.midFrame());
    s.feed(hello.data() + hello.size() - 3, 3, out);
    EXPECT_FALSE(s.midFrame());
    EXPECT_TRUE(s.established());
}

TEST(SessionTest, AFloodOfRequestsWithoutReadingIsRefused) {
    // In one read, and one request per read (each read whole, as most are).
    for (const bool oneRead : {true, false}) {
        SCOPED_TRACE(oneRead ? "one read" : "a read per request");
        std::string key;
        Session s(key);
        std::string out;
        std::string input = helloFrame();
        s.feed(input.data(), input.size(), out);
        input.clear();
        for (uint32_t i = 0; i <= Session::kMaxQueuedRequests; ++i) {
            const std::string frame = frameOf(makeRequest(i + 1, "ping"));
            if (oneRead) {
                input += frame;
            } else {
                s.feed(frame.data(), frame.size(), out);
            }
        }
        if (oneRead) s.feed(input.data(), input.size(), out);
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_EQ(s.failure(), "too many requests sent without waiting for the answers");
        // Those within the bound are answered before the error, in order.
        ASSERT_EQ(s.queuedRequests(), Session::kMaxQueuedRequests);
        Request first;
        ASSERT_TRUE(s.nextRequest(first));
        EXPECT_EQ(first.id, 1u);
        EXPECT_EQ(first.op, "ping");
    }
}

// A read that is exactly one request is taken straight from its bytes; the same request split
// over reads, or with something else in the read, is taken the full way: the queue is the same.
TEST(SessionTest, RequestsAreTheSameHoweverTheReadsCutThem) {
    const std::string frames = frameOf(makeRequest(7, "getName")) +
                               frameOf(makeRequest(8, "getInfo", Json{{"category", "all"}})) +
                               frameOf(makeRequest(9, "ping"));
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{30},
                                  std::size_t{54}, std::size_t{55}}) {
        SCOPED_TRACE(cut);
        std::string key;
        Session s(key);
        std::string out;
        const std::string hello = helloFrame();
        s.feed(hello.data(), hello.size(), out);
        const std::size_t at = std::min(cut, frames.size());
        if (at > 0) s.feed(frames.data(), at, out);
        s.feed(frames.data() + at, frames.size() - at, out);
        ASSERT_TRUE(s.established()) << s.failure();
        ASSERT_EQ(s.queuedRequests(), 3u);
        Request r;
        ASSERT_TRUE(s.nextRequest(r));
        EXPECT_EQ(r.id, 7u);
        EXPECT_EQ(r.op, "getName");
        ASSERT_TRUE(s.nextRequest(r));
        EXPECT_EQ(r.op, "getInfo");
        EXPECT_EQ(r.args, (Json{{"category", "all"}}));
        ASSERT_TRUE(s.nextRequest(r));
        EXPECT_EQ(r.id, 9u);
    }
    // Bytes held from an earlier read belong to the frame that follows: a read that would be a
    // whole request on its own is then part of it.
    std::string key;
    Session s(key);
    std::string out;
    const std::string hello = helloFrame();
    s.feed(hello.data(), hello.size(), out);
    s.feed("\0\0", 2, out);
    const std::string request = frameOf(makeRequest(1, "getName"));
    s.feed(request.data(), request.size(), out);
    EXPECT_EQ(s.queuedRequests(), 0u);
    EXPECT_EQ(s.state(), Session::State::kClosing);
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
