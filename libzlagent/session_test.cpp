#include "libzlagent/session.h"
#include "test_certificate.h"
#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/validity.h"
#include "zlwire/operations.h"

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

// Frames the payload exactly as spelled. Messages built as Json could not carry a repeated key, a
// byte order mark or broken JSON. The header is the size in four bytes, highest first: 300 bytes
// give 00 00 01 2c.
std::string rawFrame(const std::string& payload) {
    const auto size = static_cast<uint32_t>(payload.size());
    return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)} +
           payload;
}

// The size of the first frame of `bytes`, its header included.
std::size_t firstFrameBytes(const std::string& bytes) {
    if (bytes.size() < kFrameHeaderBytes) return bytes.size();
    return kFrameHeaderBytes + frameLength(reinterpret_cast<const unsigned char*>(bytes.data()));
}

// Carries no noise message, so a keyed session refuses it, while a session without a key welcomes
// it if a version matches.
std::string helloFrame(std::vector<uint32_t> versions = {kProtocolVersion}) {
    return frameOf(makeHello(Hello{std::move(versions), std::string()}));
}

// Everything the session sent, as messages.
std::vector<Json> decodeAll(const std::string& bytes) {
    // Reads plain frames only, as a sealed payload is not JSON. The loop stops at the first status
    // that is not a message, and the check after it tells running out of bytes from a broken
    // stream. An incomplete frame at the end does not show in the result.
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    std::vector<Json> messages;
    Json m;
    while (decoder.next(m) == FrameDecoder::Status::kMessage) messages.push_back(m);
    EXPECT_FALSE(decoder.failed()) << decoder.error();
    return messages;
}

// Gives the text only when the output is exactly one error message, and an empty string otherwise.
// Comparing the result with an expected text therefore also proves that no welcome or second error
// was sent.
std::string errorText(const std::string& bytes) {
    auto messages = decodeAll(bytes);
    if (messages.size() != 1 || messageType(messages[0]) != MessageType::kError) return "";
    ErrorMessage e;
    std::string error;
    EXPECT_TRUE(parseError(messages[0], e, error));
    return e.message;
}

TEST(SessionTest, WithoutKeyWelcomesAndQueuesRequestsInOrder) {
    Session s;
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
    EXPECT_EQ(w.version, kProtocolVersion);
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

// The keys of a component and of the clients it lists, fixed so that failures repeat.
noise::KeyPair fixedKey(uint8_t seed) {
    noise::Key privateKey{};
    privateKey.fill(seed);
    return noise::KeyPair::fromPrivateKey(privateKey);
}

const noise::KeyPair kComponent = fixedKey(1);
const noise::KeyPair kOtherComponent = fixedKey(2);
const noise::KeyPair kAdmin = fixedKey(3);
const noise::KeyPair kMonitor = fixedKey(4);
const noise::KeyPair kStranger = fixedKey(5);

// A clients file's text listing `admin` and `monitor`.
std::string clientsText(const noise::KeyPair& admin = kAdmin,
                        const noise::KeyPair& monitor = kMonitor) {
    return "admin zelto-x25519 " + keyToBase64(admin.publicKey) + " Ann (ops laptop)\n" +
           "monitor zelto-x25519 " + keyToBase64(monitor.publicKey) + " prometheus on mon-1\n";
}

// The keys of component `component`, accepting kAdmin and kMonitor; doRequest "echo" is the one
// request type it declares read-only.
std::shared_ptr<const SessionKeys> keysOf(const noise::KeyPair& component = kComponent,
                                          const std::string& clients = clientsText()) {
    return std::make_shared<const SessionKeys>(
        component, parseAcceptedClients(clients),
        [](const std::string& type) { return type == "echo"; });
}

// The client's side of the keyed handshake, scripted.
class KeyedClient {
  public:
    explicit KeyedClient(const noise::KeyPair& clientKey = kAdmin,
                         const noise::Key& componentKey = kComponent.publicKey,
                         std::vector<uint32_t> versions = {kProtocolVersion},
                         const std::vector<uint32_t>& prologueVersions = {},
                         const noise::KeyPair& ephemeral = noise::KeyPair::generate())
        : versions_(std::move(versions)),
          handshake_(noise::Handshake::Role::kInitiator,
                     handshakePrologue(prologueVersions.empty() ? versions_ : prologueVersions),
                     clientKey, componentKey, ephemeral) {}

    // The hello, carrying `firstFlight` (request frames) in message 1.
    std::string hello(const std::string& firstFlight = "") {
        Hello hello{versions_, std::string()};
        EXPECT_TRUE(handshake_.writeMessage(firstFlight, hello.noise));
        return frameOf(makeHello(hello));
    }
    // Completes the handshake from the component's output, whose first frame must be its
    // welcome; false when that welcome does not. The frames behind it stay in `rest`.
    bool welcome(const std::string& componentBytes) {
        FrameDecoder decoder;
        decoder.feed(componentBytes.data(), componentBytes.size());
        Json message;
        Welcome w;
        std::string error, payload;
        uint32_t version = 0;
        if (decoder.next(message) != FrameDecoder::Status::kMessage ||
            !parseWelcome(message, w, error) || !w.authenticated ||
            !handshake_.readMessage(w.noise, payload) || !readVersionPayload(payload, version) ||
            version != w.version)
            return false;
        channel = SecureChannel(handshake_.transportKeys());
        rest = componentBytes.substr(firstFrameBytes(componentBytes));
        return true;
    }
    std::string seal(const Json& message) {
        std::string frame = frameOf(message);
        EXPECT_TRUE(channel.seal(frame, 0));
        return frame;
    }
    // The messages of the sealed frames from the component; a null Json for one that does not
    // open.
    std::vector<Json> openAll(const std::string& bytes) {
        FrameDecoder decoder;
        decoder.setMaxFrameBytes(kMaxSealedFrameBytes);
        decoder.feed(bytes.data(), bytes.size());
        std::string payload, error;
        std::vector<Json> messages;
        while (decoder.nextPayload(payload) == FrameDecoder::Status::kMessage) {
            Json message;
            if (!channel.open(payload) ||
                !parsePayload(payload.data(), payload.size(), message, error))
                message = nullptr;
            messages.push_back(message);
        }
        return messages;
    }
    Json open(const std::string& bytes) {
        const std::vector<Json> messages = openAll(bytes);
        return messages.size() == 1 ? messages[0] : Json();
    }

    SecureChannel channel;
    std::string rest;  // what came behind the welcome

  private:
    // Must stay declared before handshake_: members are initialized in the order of their
    // declaration, and the handshake's prologue is built from versions_ because the constructor's
    // parameter has been moved from by then.
    std::vector<uint32_t> versions_;
    noise::Handshake handshake_;
};

// The one message of `bytes`, a plain error.
ErrorMessage refusalOf(const std::string& bytes) {
    const std::vector<Json> messages = decodeAll(bytes);
    ErrorMessage e;
    std::string error;
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() == 1) {
        EXPECT_TRUE(parseError(messages[0], e, error)) << messages[0];
    }
    return e;
}

// Feeds `bytes` to a session and answers its requests as the agent would, sealed behind what
// the session sent: each answer is the request's op.
void answerAll(Session& s, std::string& out) {
    Request r;
    while (s.nextRequest(r)) {
        const std::size_t start = out.size();
        ASSERT_TRUE(appendResultFrame(out, r.id, r.op));
        ASSERT_TRUE(s.seal(out, start));
    }
}

TEST(SessionTest, AListedKeyCompletesTheHandshakeAndEveryFrameAfterItIsSealed) {
    Session s(keysOf());
    KeyedClient client;
    std::string out;
    const std::string hello = client.hello();
    s.feed(hello.data(), hello.size(), out);
    ASSERT_TRUE(client.welcome(out)) << s.failure();
    EXPECT_TRUE(client.rest.empty());
    EXPECT_TRUE(s.established());
    EXPECT_TRUE(s.authenticated());
    EXPECT_TRUE(s.client().keyed);
    EXPECT_EQ(s.client().name, "Ann (ops laptop)");
    EXPECT_EQ(s.client().fingerprint, fingerprint(kAdmin.publicKey));
    EXPECT_EQ(s.client().role, ClientRole::kAdmin);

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

TEST(SessionTest, WithoutAKeyEveryClientIsAnAdminWithoutAName) {
    Session s;
    std::string out;
    const std::string hello = helloFrame();
    s.feed(hello.data(), hello.size(), out);
    ASSERT_TRUE(s.established());
    EXPECT_FALSE(s.client().keyed);
    EXPECT_EQ(s.client().role, ClientRole::kAdmin);
}

TEST(SessionTest, RefusedHandshakesEndTheSession) {
    const std::string notForThisKey =
        "authentication failed: the handshake was not made for this component's key";
    const std::string doesNotAuthenticate =
        "authentication failed: the handshake message does not authenticate";
    // Message 1 for the right key with its last byte (the payload's tag) changed on the way.
    std::string alteredPayload;
    {
        Hello hello{{kProtocolVersion}, std::string()};
        noise::Handshake handshake(noise::Handshake::Role::kInitiator,
                                   handshakePrologue(hello.versions), kAdmin, kComponent.publicKey,
                                   noise::KeyPair::generate());
        ASSERT_TRUE(handshake.writeMessage(std::string(), hello.noise));
        hello.noise.back() ^= 1;
        alteredPayload = frameOf(makeHello(hello));
    }
    struct Case {
        const char* what;
        std::string hello;
        std::string expected;
        bool namesComponentKey;
    };
    const Case cases[] = {
        {"made for another component's key", KeyedClient(kAdmin, kOtherComponent.publicKey).hello(),
         notForThisKey, true},
        {"client of version 3 without a key", helloFrame({3}),
         "authentication required: this component accepts only clients whose keys it lists", true},
        // A hello whose versions were changed on the way no longer matches its handshake.
        {"versions altered on the way",
         KeyedClient(kAdmin, kComponent.publicKey, {kProtocolVersion}, {2, kProtocolVersion})
             .hello(),
         notForThisKey, true},
        {"payload altered on the way", alteredPayload, doesNotAuthenticate, false},
        {"a client key the list does not hold", KeyedClient(kStranger).hello(),
         "authentication failed: the client key " + fingerprint(kStranger.publicKey) +
             " is not accepted here",
         false},
        {"version 2 only", helloFrame({2}),
         "no common protocol version: the component speaks versions 3 and 4", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Session s(keysOf());
        std::string out;
        s.feed(test.hello.data(), test.hello.size(), out);
        const ErrorMessage refusal = refusalOf(out);
        EXPECT_EQ(refusal.message, test.expected);
        EXPECT_EQ(refusal.hasComponentKey, test.namesComponentKey);
        if (test.namesComponentKey) {
            EXPECT_EQ(refusal.componentKey, kComponent.publicKey);
        }
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_TRUE(s.refusedHandshake());
        EXPECT_FALSE(s.authenticated());
        // Nothing after the refusal is looked at.
        std::string more = frameOf(makeRequest(2, "getName")), ignored;
        s.feed(more.data(), more.size(), ignored);
        EXPECT_TRUE(ignored.empty());
        Request r;
        EXPECT_FALSE(s.nextRequest(r));
    }
}

// A device captured with the clients file and the key files of component A: A's key pair opens
// nothing at component B, and a client that pinned B does not take A's key for B's.
TEST(SessionTest, ACapturedComponentsKeysGiveNoAccessToAnotherComponent) {
    // B lists its own clients only; A's clients are listed at A.
    const std::string aClients =
        "admin zelto-x25519 " + keyToBase64(kStranger.publicKey) + " A's operator\n";
    {
        SCOPED_TRACE("A's client at B");
        Session b(keysOf(kOtherComponent));
        std::string out;
        const std::string hello = KeyedClient(kStranger, kOtherComponent.publicKey).hello();
        b.feed(hello.data(), hello.size(), out);
        EXPECT_EQ(refusalOf(out).message, "authentication failed: the client key " +
                                              fingerprint(kStranger.publicKey) +
                                              " is not accepted here");
    }
    {
        SCOPED_TRACE("A's own key pair, used as a client of B");
        Session b(keysOf(kOtherComponent));
        std::string out;
        const std::string hello = KeyedClient(kComponent, kOtherComponent.publicKey).hello();
        b.feed(hello.data(), hello.size(), out);
        EXPECT_FALSE(b.established());
    }
    {
        SCOPED_TRACE("A posing as B to a client that pinned B");
        Session a(keysOf(kComponent, aClients + clientsText()));
        KeyedClient pinnedToB(kAdmin, kOtherComponent.publicKey);
        std::string out;
        const std::string hello = pinnedToB.hello();
        a.feed(hello.data(), hello.size(), out);
        // A cannot open a handshake made for B's key, and says which key it holds.
        const ErrorMessage refusal = refusalOf(out);
        EXPECT_EQ(refusal.message,
                  "authentication failed: the handshake was not made for this component's key");
        EXPECT_EQ(refusal.componentKey, kComponent.publicKey);
        EXPECT_FALSE(a.established());
    }
    {
        SCOPED_TRACE("a welcome from A to a client that pinned B");
        // A answers a hello made for A; a client holding B's key cannot take that welcome.
        Session a(keysOf(kComponent, aClients + clientsText()));
        KeyedClient madeForA(kAdmin, kComponent.publicKey);
        std::string out;
        const std::string hello = madeForA.hello();
        a.feed(hello.data(), hello.size(), out);
        ASSERT_TRUE(a.established());
        KeyedClient pinnedToB(kAdmin, kOtherComponent.publicKey);
        pinnedToB.hello();
        EXPECT_FALSE(pinnedToB.welcome(out));
    }
}

// After the handshake nothing but the client's own frames, each once and in order, is acted on.
TEST(SessionTest, TamperedFramesAreNeverRun) {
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
        Session s(keysOf());
        KeyedClient client;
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
        EXPECT_FALSE(s.refusedHandshake());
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

// A recorded hello can be replayed (its message 1 opens for the component again), but the
// replayer lacks the client's ephemeral key: nothing it sends afterwards is accepted.
TEST(SessionTest, AReplayedHelloGivesTheReplayerNothing) {
    KeyedClient client;
    const std::string hello = client.hello();
    Session first(keysOf());
    std::string out;
    first.feed(hello.data(), hello.size(), out);
    ASSERT_TRUE(client.welcome(out));
    const std::string recorded = client.seal(makeRequest(1, "shutdown", {{"reason", "x"}}));

    Session replayed(keysOf());
    out.clear();
    replayed.feed(hello.data(), hello.size(), out);
    replayed.feed(recorded.data(), recorded.size(), out);
    EXPECT_EQ(replayed.state(), Session::State::kClosing);
    Request r;
    EXPECT_FALSE(replayed.nextRequest(r));
}

// Read-only requests inside message 1 are queued as if they had come right behind the hello:
// their answers follow the welcome, sealed; requests sent after the welcome queue behind them.
TEST(SessionTest, AFirstFlightOfQueriesIsAnsweredSealedRightBehindTheWelcome) {
    Session s(keysOf());
    KeyedClient client(kMonitor);
    const std::string flight = frameOf(makeRequest(1, "getName")) +
                               frameOf(makeRequest(2, "getInfo", {{"category", "c"}})) +
                               frameOf(makeRequest(3, "doRequest", requestArgs("echo", {"a"}, "")));
    std::string out;
    const std::string hello = client.hello(flight);
    s.feed(hello.data(), hello.size(), out);
    ASSERT_TRUE(s.established()) << s.failure();
    EXPECT_EQ(s.client().role, ClientRole::kMonitor);
    ASSERT_EQ(s.queuedRequests(), 3u);
    answerAll(s, out);
    ASSERT_TRUE(client.welcome(out));
    const std::string later = client.seal(makeRequest(4, "ping"));
    std::string more;
    s.feed(later.data(), later.size(), more);
    answerAll(s, more);
    const std::vector<Json> answers = client.openAll(client.rest + more);
    ASSERT_EQ(answers.size(), 4u);
    const char* const ops[] = {"getName", "getInfo", "doRequest", "ping"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i], makeResult(i + 1, ops[i]));
    // Only the welcome travels in the clear.
    EXPECT_EQ(out.find("getName"), std::string::npos);
}

// A first flight that may not run refuses the whole handshake: none of its requests runs.
TEST(SessionTest, AFirstFlightThatMayNotRunRefusesTheHandshake) {
    const std::string tooMany = "too many requests sent without waiting for the answers";
    std::string thirtyThree;
    for (uint32_t i = 1; i <= Session::kMaxQueuedRequests + 1; ++i)
        thirtyThree += frameOf(makeRequest(i, "ping"));
    std::string thirtyTwo;
    for (uint32_t i = 1; i <= Session::kMaxQueuedRequests; ++i)
        thirtyTwo += frameOf(makeRequest(i, "ping"));
    const std::string getName = frameOf(makeRequest(1, "getName"));
    struct Case {
        const char* what;
        std::string flight;
        std::string failure;  // empty: welcomed
    } const cases[] = {
        {"a shutdown behind a query",
         getName + frameOf(makeRequest(2, "shutdown", {{"reason", "replayed"}})),
         "handshake refused: shutdown may not travel in the handshake: it changes state"},
        {"setLogLevel", frameOf(makeRequest(1, "setLogLevel", {{"level", "OFF"}})),
         "handshake refused: setLogLevel may not travel in the handshake: it changes state"},
        {"a doRequest type not declared read-only",
         frameOf(makeRequest(1, "doRequest", requestArgs("setLogFile", {"x"}, ""))),
         "handshake refused: doRequest setLogFile may not travel in the handshake: it changes "
         "state"},
        {"a doRequest without a type",
         frameOf(makeRequest(1, "doRequest", Json{{"args", Json::array()}})),
         "handshake refused: doRequest may not travel in the handshake: it changes state"},
        {"an unknown operation", frameOf(makeRequest(1, "format")),
         "handshake refused: format may not travel in the handshake: it changes state"},
        {"a shutdown naming a read-only request type",
         frameOf(makeRequest(1, "shutdown", {{"reason", "x"}, {"requestType", "echo"}})),
         "handshake refused: shutdown may not travel in the handshake: it changes state"},
        {"a request without an id", getName + rawFrame(R"({"op":"ping","type":"request"})"),
         "malformed first flight: bad request: \"request\" message has no valid \"id\" (a number)"},
        {"a hello inside", helloFrame(),
         "malformed first flight: bad request: expected a \"request\" message"},
        {"bytes that are no JSON", rawFrame("hello"),
         "malformed first flight: malformed message: message is not valid JSON"},
        {"an empty frame", std::string("\0\0\0\0", 4),
         "malformed first flight: malformed message: empty frame"},
        {"a frame cut short", getName.substr(0, getName.size() - 1),
         "malformed first flight: malformed message: the last frame is cut short"},
        // Bytes behind the last whole frame are the start of another.
        {"stray bytes behind a frame", getName + "ab",
         "malformed first flight: malformed message: the last frame is cut short"},
        {"stray bytes that make a length over the limit", getName + "\xff\xff\xff\xff",
         "malformed first flight: malformed message: frame of 4294967295 bytes exceeds the limit "
         "of 1048576 bytes"},
        {"33 requests", thirtyThree, tooMany},
        {"32 requests", thirtyTwo, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(keysOf());
        KeyedClient client;
        std::string out;
        const std::string hello = client.hello(c.flight);
        s.feed(hello.data(), hello.size(), out);
        EXPECT_EQ(s.failure(), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(s.queuedRequests(), Session::kMaxQueuedRequests);
            continue;
        }
        EXPECT_EQ(refusalOf(out).message, c.failure);
        EXPECT_TRUE(s.refusedHandshake());
        EXPECT_EQ(s.queuedRequests(), 0u);
    }
}

// Message 1 opens again when replayed. With a state-changing request in it nothing runs, as for
// the client itself; with queries only, they run again, but their answers are sealed under keys
// that need the client's ephemeral private key: the replayer reads nothing.
TEST(SessionTest, AReplayedFirstFlightRunsNoChangeAndTellsTheReplayerNothing) {
    {
        SCOPED_TRACE("a state-changing request");
        KeyedClient client;
        const std::string hello =
            client.hello(frameOf(makeRequest(1, "shutdown", {{"reason", "replayed"}})));
        for (int replay = 0; replay < 2; ++replay) {
            Session s(keysOf());
            std::string out;
            s.feed(hello.data(), hello.size(), out);
            EXPECT_FALSE(s.established());
            EXPECT_EQ(s.queuedRequests(), 0u);
        }
    }
    SCOPED_TRACE("queries");
    KeyedClient client;
    const std::string hello = client.hello(frameOf(makeRequest(1, "getName")));
    Session original(keysOf());
    std::string out;
    original.feed(hello.data(), hello.size(), out);
    answerAll(original, out);
    ASSERT_TRUE(client.welcome(out));

    Session replayed(keysOf());
    std::string replayOut;
    replayed.feed(hello.data(), hello.size(), replayOut);
    ASSERT_EQ(replayed.queuedRequests(), 1u);
    answerAll(replayed, replayOut);
    // The welcome is fresh: another ephemeral key, so the answer behind it is sealed under other
    // keys than the original connection's, and holds nothing in the clear.
    EXPECT_EQ(replayOut.find("getName"), std::string::npos);
    const std::vector<Json> opened = client.openAll(replayOut.substr(firstFrameBytes(replayOut)));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].is_null()) << "the replayed answer opened with the client's keys";
    // The client's own answer opens.
    EXPECT_EQ(client.open(client.rest), makeResult(1, "getName"));
}

TEST(SessionTest, RequestsBeforeAFaultAreQueuedAndTheErrorWaitsForTheirAnswers) {
    Session s;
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
        Session s;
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
        Session s;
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
    const std::string notForThisKey =
        "authentication failed: the handshake was not made for this component's key";
    const std::string doesNotAuthenticate =
        "authentication failed: the handshake message does not authenticate";
    const std::string m1(2 * noise::kMessage1Overhead, 'a');
    // Message 1 made for the right key, carrying a payload that is no request frame.
    std::string withPayload;
    {
        noise::Handshake client(noise::Handshake::Role::kInitiator, handshakePrologue({3}), kAdmin,
                                kComponent.publicKey, noise::KeyPair::generate());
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
        bool keyed;
        std::string payload;
        std::string failure;  // empty: welcomed
        uint32_t version;
        bool namesComponentKey;
    } const cases[] = {
        {"several versions: the highest spoken", false, hello("[4,3,2,1]"), "", 4, false},
        {"version 3 alone", false, hello("[3,2]"), "", 3, false},
        {"a version twice", false, hello("[3,3]"), "", 3, false},
        {"no version", false, hello("[]"), badVersions, 0, false},
        {"a version as a text", false, hello(R"(["3"])"), badVersions, 0, false},
        {"a version with a fraction", false, hello("[3.0]"), badVersions, 0, false},
        {"a version beyond 32 bits", false, hello("[3,4294967296]"), badVersions, 0, false},
        {"only version 2", false, hello("[2]"),
         "no common protocol version: the component speaks versions 3 and 4", 0, false},
        {"another protocol", false, R"({"protocol":"zl","type":"hello","versions":[3]})",
         "expected hello: \"hello\" message has no valid \"protocol\" (zl-management)", 0, false},
        {"a request first", false, R"({"id":1,"op":"ping","type":"request"})",
         "expected hello: expected a \"hello\" message", 0, false},
        {"noise of odd length", false, hello("[3]", "abc"), badNoise, 0, false},
        {"noise that is no hex", false, hello("[3]", "zz"), badNoise, 0, false},
        {"noise over the limit", false, hello("[3]", std::string(2 * (kMaxNoiseBytes + 1), 'a')),
         badNoise, 0, false},
        // A component without a key welcomes a client that offers a handshake without one; the
        // client refuses that answer itself.
        {"noise to a component without a key", false, hello("[3]", m1), "", 3, false},
        {"a keyed component, noise that does not open", true, hello("[3]", m1), notForThisKey, 0,
         true},
        {"a keyed component, a short message 1", true,
         hello("[3]", m1.substr(0, 2 * (2 * noise::kKeyBytes))), doesNotAuthenticate, 0, false},
        {"a keyed component, a payload that is no request frame", true, hello("[3]", withPayload),
         "malformed first flight: malformed message: the last frame is cut short", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.keyed ? keysOf() : nullptr);
        std::string out;
        const std::string input = rawFrame(c.payload);
        s.feed(input.data(), input.size(), out);
        EXPECT_EQ(s.failure(), c.failure);
        const std::vector<Json> sent = decodeAll(out);  // plain: no keys exist yet
        ASSERT_EQ(sent.size(), 1u);
        if (!c.failure.empty()) {
            EXPECT_EQ(sent[0], c.namesComponentKey ? makeError(c.failure, kComponent.publicKey)
                                                   : makeError(c.failure));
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
    const std::string frameFailed =
        "a frame failed authentication: it was altered, injected, replayed or reordered, or one "
        "before it was lost";
    // An ephemeral key of small order: message 1 authenticates (the client holds the key), but
    // no shared secret can come of it.
    noise::KeyPair smallOrder;
    smallOrder.privateKey[0] = 1;
    struct Case {
        const char* what;
        bool keyed;
        // What the client sends after its hello, given its keyed client (null without a key).
        std::string (*after)(KeyedClient* client);
        std::string hello;  // empty: the client's own
        std::string failure;
    } const cases[] = {
        {"a request without \"type\"", false,
         [](KeyedClient*) { return rawFrame(R"({"id":1,"op":"ping"})"); }, "",
         "bad request: expected a \"request\" message"},
        {"a hello without \"type\"", false, nullptr,
         rawFrame(R"({"protocol":"zl-management","versions":[3]})"),
         "expected hello: expected a \"hello\" message"},
        {"a sealed payload of 16 bytes: an empty message, sealed", true,
         [](KeyedClient* client) {
             std::string frame = rawFrame("");
             EXPECT_TRUE(client->channel.seal(frame, 0));
             return frame;
         },
         "", "malformed message: message is not valid JSON"},
        {"a sealed payload of 16 bytes that does not open", true,
         [](KeyedClient*) { return rawFrame(std::string(16, 'x')); }, "", frameFailed},
        {"a sealed payload of 1 byte", true, [](KeyedClient*) { return rawFrame("x"); }, "",
         frameFailed},
        {"message 1 with an ephemeral key of small order", true, nullptr,
         KeyedClient(kAdmin, kComponent.publicKey, {kProtocolVersion}, {}, smallOrder).hello(),
         "authentication failed: the handshake message does not authenticate"},
        {"message 1 made for another key", true, nullptr,
         KeyedClient(kAdmin, kOtherComponent.publicKey).hello(),
         "authentication failed: the handshake was not made for this component's key"},
        {"a first flight with stray bytes behind its frame", true, nullptr,
         KeyedClient().hello(frameOf(makeRequest(1, "getName")) + "ab"),
         "malformed first flight: malformed message: the last frame is cut short"},
        {"a version 3 hello without noise to a keyed component", true, nullptr, helloFrame({3}),
         "authentication required: this component accepts only clients whose keys it lists"},
        {"a malformed noise to a component without a key", false, nullptr,
         rawFrame(R"({"noise":"abc","protocol":"zl-management","type":"hello","versions":[3]})"),
         "expected hello: \"hello\" message has no valid \"noise\" (hex digits of a handshake "
         "message)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.keyed ? keysOf() : nullptr);
        KeyedClient client;
        std::string out;
        const std::string hello = !c.hello.empty() ? c.hello
                                  : !c.keyed       ? helloFrame()
                                                   : client.hello();
        s.feed(hello.data(), hello.size(), out);
        if (c.after != nullptr) {
            ASSERT_TRUE(s.established()) << s.failure();
            if (c.keyed) {
                ASSERT_TRUE(client.welcome(out));
            }
            const std::string more = c.after(c.keyed ? &client : nullptr);
            s.feed(more.data(), more.size(), out);
        }
        EXPECT_EQ(s.state(), Session::State::kClosing);
        EXPECT_EQ(s.failure(), c.failure);
        EXPECT_EQ(documented.count(s.failure()), 1u)
            << "docs/management-protocol.md does not list \"" << s.failure() << "\"";
    }
}

TEST(SessionTest, AHalfFrameIsHeldUntilComplete) {
    Session s;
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
        Session s;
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
        Session s;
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
    Session s;
    std::string out;
    const std::string hello = helloFrame();
    s.feed(hello.data(), hello.size(), out);
    s.feed("\0\0", 2, out);
    const std::string request = frameOf(makeRequest(1, "getName"));
    s.feed(request.data(), request.size(), out);
    EXPECT_EQ(s.queuedRequests(), 0u);
    EXPECT_EQ(s.state(), Session::State::kClosing);
}

// A component trusting an authority, holding a certificate of its own, with kAdmin listed plainly.
struct CertifiedSetup {
    management::AuthorityKeyPair authority = [] {
        management::AuthoritySeed seed{};
        seed.fill(9);
        return management::AuthorityKeyPair::fromSeed(seed);
    }();
    std::shared_ptr<const SessionKeys> keys;
    std::string componentCertificate;

    CertifiedSetup() {
        auto k = std::make_shared<SessionKeys>(
            kComponent,
            parseAcceptedClients(clientsText() + "@cert-authority monitor,admin zelto-ed25519 " +
                                 keyToBase64(authority.publicKey) + " fleet\n"),
            [](const std::string&) { return false; });
        management::Certificate c;
        c.kind = management::CertificateKind::kComponent;
        c.key = kComponent.publicKey;
        c.serial = 5;
        c.validAfter = 0;
        c.validBefore = management::kNoExpiry;
        c.name = "device";
        c.principals = {"localhost:15903"};
        componentCertificate = management::signCertificate(c, authority);
        auto trust = std::make_shared<CertificateTrust>();
        trust->componentCertificate = componentCertificate;
        trust->timeFloor = management::kReleaseTimeFloor;
        k->setTrust(trust);
        keys = k;
    }
    // The certificate frame of a client certificate for `client`.
    std::string certificateFrame(const noise::KeyPair& client, ClientRole role) const {
        return zltest::certificateFrame(
            zltest::clientCertificate(client.publicKey, role, "Bob", 21), authority);
    }
};

// Version 4 admits by certificate; a version 3 hello is served exactly as a version 3 component
// serves it: the listed key only, and a certificate frame in its first flight is no certificate.
TEST(SessionTest, CertificatesAreReadInVersion4AndVersion3IsServedAsBefore) {
    const CertifiedSetup setup;
    const std::string flight = frameOf(makeRequest(1, "getName"));
    const struct {
        const char* label;
        const noise::KeyPair* client;
        std::vector<uint32_t> versions;
        bool withCertificate;
        const char* refusal;  // null: welcomed
        const char* name;
    } cases[] = {
        {"v4, certified, not listed", &kStranger, {3, 4}, true, nullptr, "Bob"},
        {"v4, listed, its certificate ignored", &kAdmin, {3, 4}, true, nullptr, "Ann (ops laptop)"},
        {"v4, not listed, no certificate",
         &kStranger,
         {3, 4},
         false,
         "is not accepted here",
         nullptr},
        {"v3, listed", &kAdmin, {3}, false, nullptr, "Ann (ops laptop)"},
        {"v3, certified, not listed", &kStranger, {3}, true, "is not accepted here", nullptr},
        {"v3, listed, a certificate frame",
         &kAdmin,
         {3},
         true,
         "malformed first flight: bad request: ",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Session s(setup.keys);
        KeyedClient client(*c.client, kComponent.publicKey, c.versions);
        std::string out;
        const std::string hello =
            client.hello((c.withCertificate ? setup.certificateFrame(*c.client, ClientRole::kAdmin)
                                            : std::string()) +
                         flight);
        s.feed(hello.data(), hello.size(), out);
        if (c.refusal != nullptr) {
            EXPECT_NE(refusalOf(out).message.find(c.refusal), std::string::npos)
                << refusalOf(out).message;
            continue;
        }
        ASSERT_TRUE(client.welcome(out)) << s.failure();
        EXPECT_EQ(s.client().name, c.name);
        EXPECT_EQ(s.client().certified, std::string(c.name) == "Bob");
        // The first flight behind the certificate is answered.
        Request r;
        ASSERT_TRUE(s.nextRequest(r));
        EXPECT_EQ(r.op, "getName");
    }
}

// What the key refusals add for a version 4 hello, and leave out for a version 3 one.
TEST(SessionTest, Version4OffersTheKeyAndCertificateAndSaysCertificatesAreRead) {
    const CertifiedSetup setup;
    const std::string certificate = management::certificateToBase64(setup.componentCertificate);
    for (const bool v4 : {true, false}) {
        SCOPED_TRACE(v4 ? "version 4" : "version 3");
        const std::vector<uint32_t> versions =
            v4 ? std::vector<uint32_t>{3, 4} : std::vector<uint32_t>{3};
        {
            // Without a handshake: version 4 is offered the key and certificate and may go on
            // on the same connection; version 3 is refused, as before.
            Session s(setup.keys);
            std::string out;
            const std::string hello = helloFrame(versions);
            s.feed(hello.data(), hello.size(), out);
            const std::vector<Json> messages = decodeAll(out);
            ASSERT_EQ(messages.size(), 1u);
            ErrorMessage e;
            std::string error;
            if (v4) {
                ASSERT_TRUE(parseKeyOffer(messages[0], e, error)) << messages[0];
                EXPECT_EQ(e.componentCertificate, certificate);
                EXPECT_EQ(e.componentKey, kComponent.publicKey);
                EXPECT_EQ(s.state(), Session::State::kAwaitHello);
                KeyedClient client(kAdmin, e.componentKey, versions);
                out.clear();
                const std::string keyed = client.hello();
                s.feed(keyed.data(), keyed.size(), out);
                EXPECT_TRUE(client.welcome(out)) << s.failure();
            } else {
                ASSERT_TRUE(parseError(messages[0], e, error)) << messages[0];
                EXPECT_TRUE(e.hasComponentKey);
                EXPECT_EQ(e.componentCertificate, "");
                EXPECT_EQ(s.state(), Session::State::kClosing);
            }
        }
        {
            // Made for another key (a re-keyed component): the new key, and its certificate.
            Session s(setup.keys);
            KeyedClient client(kAdmin, kOtherComponent.publicKey, versions);
            std::string out;
            const std::string hello = client.hello();
            s.feed(hello.data(), hello.size(), out);
            const ErrorMessage e = refusalOf(out);
            EXPECT_TRUE(e.hasComponentKey);
            EXPECT_EQ(e.componentCertificate, v4 ? certificate : "");
            // Version 4 waits on the same connection for message 1 made again for the key it
            // has; version 3 ends the connection, as before.
            EXPECT_EQ(e.again, v4);
            EXPECT_EQ(s.state(), v4 ? Session::State::kAwaitHello : Session::State::kClosing);
            if (v4) {
                // One second try per connection: another hello for the old key ends it.
                KeyedClient stale(kAdmin, kOtherComponent.publicKey, versions);
                out.clear();
                const std::string again = stale.hello();
                s.feed(again.data(), again.size(), out);
                EXPECT_FALSE(refusalOf(out).again);
                EXPECT_EQ(s.state(), Session::State::kClosing);
                // ... while a hello made for the key offered is welcomed.
                Session t(setup.keys);
                KeyedClient before(kAdmin, kOtherComponent.publicKey, versions);
                out.clear();
                const std::string first = before.hello();
                t.feed(first.data(), first.size(), out);
                ASSERT_TRUE(refusalOf(out).again);
                KeyedClient mended(kAdmin, e.componentKey, versions);
                out.clear();
                const std::string second = mended.hello();
                t.feed(second.data(), second.size(), out);
                EXPECT_TRUE(mended.welcome(out)) << t.failure();
            }
        }
        {
            // A key it does not list: version 4 waits for the hello again with a certificate.
            Session s(setup.keys);
            KeyedClient client(kStranger, kComponent.publicKey, versions);
            std::string out;
            const std::string hello = client.hello();
            s.feed(hello.data(), hello.size(), out);
            const ErrorMessage e = refusalOf(out);
            EXPECT_EQ(e.message, "authentication failed: the client key " +
                                     fingerprint(kStranger.publicKey) + " is not accepted here");
            EXPECT_EQ(e.certificatesTaken, v4);
            EXPECT_EQ(e.again, v4);
            EXPECT_FALSE(e.hasComponentKey);
            if (v4) {
                KeyedClient certified(kStranger, kComponent.publicKey, versions);
                out.clear();
                const std::string again =
                    certified.hello(setup.certificateFrame(kStranger, ClientRole::kMonitor));
                s.feed(again.data(), again.size(), out);
                EXPECT_TRUE(certified.welcome(out)) << s.failure();
                EXPECT_TRUE(s.client().certified);
            }
        }
    }
}
}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
