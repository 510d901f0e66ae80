// The client's session from scripted bytes: what it sends when, how answers find their
// requests, and every way the component's side can end it.
#include "client_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zlclient.h"
#include "zlidentity/identity.h"
#include "zlwire/crypto.h"
#include "zlwire/operations.h"
#include "zlwire/proof.h"

namespace com {
namespace zelto {
namespace management {
namespace {

const char kAt[] = "component.example:15903";

// The messages in `bytes`, which must be whole frames.
std::vector<Json> messagesIn(const std::string& bytes) {
    FrameDecoder decoder;
    decoder.feed(bytes.data(), bytes.size());
    std::vector<Json> out;
    Json message;
    while (decoder.next(message) == FrameDecoder::Status::kMessage) out.push_back(message);
    EXPECT_FALSE(decoder.failed()) << decoder.error();
    EXPECT_FALSE(decoder.midFrame());
    return out;
}

std::vector<Json> output(ClientSession& s) {
    std::string bytes;
    s.takeOutput(bytes);
    return messagesIn(bytes);
}

void feed(ClientSession& s, const std::vector<Json>& messages) {
    std::string bytes;
    for (const Json& m : messages) ASSERT_TRUE(appendFrame(bytes, m));
    s.feed(bytes.data(), bytes.size());
}

std::vector<uint32_t> requestIds(const std::vector<Json>& messages) {
    std::vector<uint32_t> ids;
    for (const Json& m : messages) {
        Request r;
        std::string error;
        if (parseRequest(m, r, error)) ids.push_back(r.id);
    }
    return ids;
}

const Json kPlainWelcome = makeWelcome(Welcome{kProtocolVersion, false, std::string()});

const noise::KeyPair& clientPair() {
    static const noise::KeyPair kPair = noise::KeyPair::generate();
    return kPair;
}

const noise::KeyPair& componentPair() {
    static const noise::KeyPair kPair = noise::KeyPair::generate();
    return kPair;
}

const char kKnownFile[] = "/home/ann/.zelto/known_components";
const char kOtherKey[] =
    "authentication failed: the handshake was not made for this component's key";

// A keyed session's keys: the client's pair and `component`, pinned on line 3 of kKnownFile.
SessionKeys pinned(const noise::Key& component = componentPair().publicKey) {
    SessionKeys keys;
    keys.client = clientPair();
    keys.component = component;
    keys.knownFile = kKnownFile;
    keys.knownLine = 3;
    return keys;
}

// The component's side of a keyed handshake, scripted: answers the hello in `clientBytes` as the
// holder of `pair` and keeps the channel to seal answers and open requests.
struct KeyedComponent {
    explicit KeyedComponent(uint32_t version = kProtocolVersion,
                            const noise::KeyPair& pair = componentPair())
        : version(version), pair(pair) {}

    // The welcome frame for the hello at the start of `clientBytes`; empty when the handshake
    // fails. `flight` receives message 1's payload, `client` the client's static key.
    std::string welcome(const std::string& clientBytes) {
        Hello hello;
        std::string error;
        const std::vector<Json> sent = messagesIn(clientBytes);
        if (sent.empty() || !parseHello(sent[0], hello, error)) return std::string();
        noise::Handshake handshake(noise::Handshake::Role::kResponder,
                                   handshakePrologue(hello.versions), pair, noise::Key{},
                                   noise::KeyPair::generate());
        Welcome welcome{version, true, std::string()};
        if (!handshake.readMessage(hello.noise, flight) ||
            !handshake.writeMessage(versionPayload(version), welcome.noise))
            return std::string();
        client = handshake.remoteStatic();
        channel = SecureChannel(handshake.transportKeys());
        return encodeFrame(makeWelcome(welcome));
    }
    // Takes the session's hello (its requests wait behind it) and feeds it the welcome; true
    // once the session is established.
    bool accept(ClientSession& s) {
        std::string bytes;
        s.takeOutput(bytes);
        const std::string frame = welcome(bytes);
        s.feed(frame.data(), frame.size());
        return s.established();
    }
    std::string seal(const Json& message) {
        std::string frame = encodeFrame(message);
        EXPECT_TRUE(channel.seal(frame, 0));
        return frame;
    }
    // The requests in sealed `bytes`.
    std::vector<Json> open(const std::string& bytes) {
        FrameDecoder decoder;
        decoder.setMaxFrameBytes(kMaxSealedFrameBytes);
        decoder.feed(bytes.data(), bytes.size());
        std::vector<Json> out;
        std::string payload, error;
        Json message;
        while (decoder.nextPayload(payload) == FrameDecoder::Status::kMessage) {
            EXPECT_TRUE(channel.open(payload));
            EXPECT_TRUE(parsePayload(payload.data(), payload.size(), message, error)) << error;
            out.push_back(message);
        }
        return out;
    }

    uint32_t version;
    noise::KeyPair pair;
    SecureChannel channel;
    std::string flight;
    noise::Key client{};
};

TEST(ClientSession, WithoutAKeyRequestsFollowTheHelloInOneWrite) {
    ClientSession s(kAt);
    const uint32_t name = s.send(op::kGetName, Json::object());
    const uint32_t pid = s.send(op::kGetPID, Json::object());
    const std::vector<Json> sent = output(s);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(messageType(sent[0]), MessageType::kHello);
    EXPECT_EQ(requestIds(sent), (std::vector<uint32_t>{name, pid}));
    EXPECT_EQ(sent[1]["op"], op::kGetName);

    feed(s, {kPlainWelcome, makeResult(name, "zlsample"), makeResult(pid, 42)});
    EXPECT_TRUE(s.established());
    ASSERT_TRUE(s.answered(name) && s.answered(pid));
    EXPECT_EQ(s.take(pid).result, 42);
    EXPECT_EQ(s.take(name).result, "zlsample");
    EXPECT_EQ(s.outstanding(), 0u);
}

// A request that changes state never travels before the component proved its key: it waits for
// the welcome and goes sealed.
TEST(ClientSession, WithAKeyStateChangesWaitForTheWelcomeAndTravelSealed) {
    ClientSession s(pinned(), kAt);
    const uint32_t id = s.send(op::kSetLogLevel, Json{{"level", "DEBUG"}});
    std::string bytes;
    s.takeOutput(bytes);
    const std::vector<Json> sent = messagesIn(bytes);
    ASSERT_EQ(sent.size(), 1u);  // nothing but the hello before the component proved its key
    EXPECT_EQ(sent[0].value("noise", "").size(), 2 * noise::kMessage1Overhead);
    EXPECT_EQ(sent[0]["versions"], Json::array({3, 4}));

    KeyedComponent component;
    const std::string welcome = component.welcome(bytes);
    ASSERT_FALSE(welcome.empty()) << "the component could not complete the handshake";
    EXPECT_EQ(component.flight, "");
    EXPECT_EQ(component.client, clientPair().publicKey);
    s.feed(welcome.data(), welcome.size());
    ASSERT_TRUE(s.established()) << s.failure();
    bytes.clear();
    s.takeOutput(bytes);
    // The request is unreadable on the way, and the component opens it.
    EXPECT_EQ(bytes.find("setLogLevel"), std::string::npos);
    EXPECT_EQ(requestIds(component.open(bytes)), std::vector<uint32_t>{id});

    const std::string answer = component.seal(makeResult(id, nullptr));
    s.feed(answer.data(), answer.size());
    ASSERT_TRUE(s.answered(id)) << s.failure();
    EXPECT_TRUE(s.take(id).ok);
}

// The frames of `ops` as appendRequestFrame writes them, numbered from `firstId`.
std::string requestFrames(const std::vector<std::pair<const char*, Json>>& ops, uint32_t firstId) {
    std::string bytes;
    for (const auto& [name, args] : ops)
        EXPECT_TRUE(appendRequestFrame(bytes, firstId++, name, args));
    return bytes;
}

struct FlightCase {
    const char* name;
    std::vector<std::pair<const char*, Json>> ops;  // the batch, in order
    std::size_t inFlight;                           // how many lead it inside message 1
};

class FirstFlight : public testing::TestWithParam<FlightCase> {};

// Message 1 carries exactly the leading run of read-only requests, byte for byte as they would
// travel; the rest follow sealed behind the welcome, and every answer comes sealed behind it.
TEST_P(FirstFlight, CarriesTheLeadingReadOnlyRunAndTheRestFollowsTheWelcome) {
    const FlightCase& c = GetParam();
    ClientSession s(pinned(), kAt);
    std::vector<uint32_t> ids;
    for (const auto& [name, args] : c.ops) ids.push_back(s.send(name, args));
    KeyedComponent component;
    std::string hello;
    s.takeOutput(hello);
    ASSERT_EQ(messagesIn(hello).size(), 1u);
    const std::string welcome = component.welcome(hello);
    ASSERT_FALSE(welcome.empty());
    const auto inFlight = static_cast<std::ptrdiff_t>(c.inFlight);
    const std::vector<std::pair<const char*, Json>> lead(c.ops.begin(), c.ops.begin() + inFlight);
    EXPECT_EQ(component.flight, requestFrames(lead, 1));
    EXPECT_EQ(s.firstFlight(), c.inFlight);
    EXPECT_EQ(s.outstanding(), c.inFlight);

    // The welcome and the first flight's answers in one read.
    std::string reply = welcome;
    for (std::size_t i = 0; i < c.inFlight; ++i) reply += component.seal(makeResult(ids[i], true));
    s.feed(reply.data(), reply.size());
    ASSERT_TRUE(s.established()) << s.failure();
    for (std::size_t i = 0; i < c.inFlight; ++i) {
        ASSERT_TRUE(s.answered(ids[i])) << i;
        EXPECT_EQ(s.take(ids[i]).result, true);
    }
    std::string rest;
    s.takeOutput(rest);
    const auto behind = static_cast<std::ptrdiff_t>(
        std::min(c.ops.size() - c.inFlight, ClientSession::kMaxOutstanding));
    std::vector<uint32_t> expected(ids.begin() + inFlight, ids.begin() + inFlight + behind);
    EXPECT_EQ(requestIds(component.open(rest)), expected);
}

std::vector<std::pair<const char*, Json>> pings(std::size_t n) {
    return std::vector<std::pair<const char*, Json>>(n, {op::kPing, Json::object()});
}

const Json kNoArgs = Json::object();

INSTANTIATE_TEST_SUITE_P(
    Client, FirstFlight,
    testing::Values(
        FlightCase{"nothing_asked", {}, 0},
        FlightCase{"queries_only",
                   {{op::kGetName, kNoArgs},
                    {op::kGetPID, kNoArgs},
                    {op::kGetInfo, Json{{"category", "net"}}},
                    {op::kGetConnections, kNoArgs}},
                   4},
        FlightCase{"a_change_ends_the_run",
                   {{op::kGetName, kNoArgs},
                    {op::kSetLogLevel, Json{{"level", "WARN"}}},
                    {op::kGetPID, kNoArgs}},
                   1},
        // Whether a request type only reads is the component's to say: never in the flight.
        FlightCase{"do_request_first",
                   {{op::kDoRequest, requestArgs("echo", {}, "")}, {op::kGetName, kNoArgs}},
                   0},
        FlightCase{
            "shutdown_first", {{op::kShutdown, Json{{"reason", "x"}}}, {op::kPing, kNoArgs}}, 0},
        FlightCase{"unknown_operation_first", {{"getSecrets", kNoArgs}, {op::kPing, kNoArgs}}, 0},
        // The bound on requests under way counts the flight.
        FlightCase{"more_than_the_bound", pings(ClientSession::kMaxOutstanding + 3),
                   ClientSession::kMaxOutstanding}),
    [](const testing::TestParamInfo<FlightCase>& info) { return info.param.name; });

// The flight holds at most kMaxFirstFlightBytes of frames: a request that does not fit, and every
// one behind it, waits for the welcome, and the ones before it still go.
TEST(ClientSession, FirstFlightStopsAtTheFirstRequestThatDoesNotFit) {
    // Two getInfo frames that fill the flight exactly, and the same with one byte more.
    const auto infoFrameBytes = [](std::size_t category) {
        return requestFrames({{op::kGetInfo, Json{{"category", std::string(category, 'c')}}}}, 1)
            .size();
    };
    const std::size_t base = infoFrameBytes(0);
    const std::size_t half = kMaxFirstFlightBytes / 2;
    ASSERT_EQ(kMaxFirstFlightBytes % 2, 0u);
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "one byte over" : "exactly full");
        const std::string first(half - base, 'a');
        const std::string second(half - base + (over ? 1 : 0), 'b');
        ClientSession s(pinned(), kAt);
        s.send(op::kGetInfo, Json{{"category", first}});
        s.send(op::kGetInfo, Json{{"category", second}});
        s.send(op::kPing, kNoArgs);
        KeyedComponent component;
        ASSERT_TRUE(component.accept(s)) << s.failure();
        const std::size_t inFlight = over ? 1 : 2;
        EXPECT_EQ(s.firstFlight(), inFlight);
        EXPECT_EQ(component.flight.size(), over ? half : kMaxFirstFlightBytes);
        std::string rest;
        s.takeOutput(rest);
        const std::vector<uint32_t> behind =
            over ? std::vector<uint32_t>{2, 3} : std::vector<uint32_t>{3};
        EXPECT_EQ(requestIds(component.open(rest)), behind);
    }
    // A request larger than a whole flight leaves it empty; it is sent sealed as usual.
    ClientSession s(pinned(), kAt);
    s.send(op::kGetInfo, Json{{"category", std::string(kMaxFirstFlightBytes, 'x')}});
    KeyedComponent component;
    ASSERT_TRUE(component.accept(s)) << s.failure();
    EXPECT_EQ(component.flight, "");
    std::string rest;
    s.takeOutput(rest);
    EXPECT_EQ(requestIds(component.open(rest)), std::vector<uint32_t>{1});
}

// Once the hello is out its handshake message is made: a query asked for later waits for the
// welcome like any other request.
TEST(ClientSession, QueriesAskedAfterTheHelloWaitForTheWelcome) {
    ClientSession s(pinned(), kAt);
    std::string hello;
    s.takeOutput(hello);
    const uint32_t id = s.send(op::kGetName, kNoArgs);
    EXPECT_FALSE(s.hasOutput());
    KeyedComponent component;
    const std::string welcome = component.welcome(hello);
    EXPECT_EQ(component.flight, "");
    s.feed(welcome.data(), welcome.size());
    ASSERT_TRUE(s.established()) << s.failure();
    std::string rest;
    s.takeOutput(rest);
    EXPECT_EQ(requestIds(component.open(rest)), std::vector<uint32_t>{id});
}

// A component's answer may be as large as a message may be; sealed, its frame is 16 bytes
// longer, and the client takes it. One byte more than that is a broken stream.
TEST(ClientSession, WithAKeyTheLargestSealedAnswerIsTaken) {
    // {"id":1,"ok":true,"result":"...","type":"response"} has 48 bytes around the text.
    const std::string largest(kMaxFrameBytes - 48, 'x');
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "one byte over" : "the largest");
        ClientSession s(pinned(), kAt);
        const uint32_t id = s.send(op::kDoRequest, requestArgs("big", {}, ""));
        KeyedComponent component;
        ASSERT_TRUE(component.accept(s)) << s.failure();
        std::string answer;
        ASSERT_TRUE(appendResultFrame(answer, id, largest));
        ASSERT_EQ(answer.size(), kFrameHeaderBytes + kMaxFrameBytes);
        ASSERT_TRUE(component.channel.seal(answer, 0));
        if (over) {
            const uint32_t size = kMaxSealedFrameBytes + 1;
            for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
                answer[i] = static_cast<char>(size >> (24 - 8 * i));
            answer += 'x';
        }
        s.feed(answer.data(), answer.size());
        if (over) {
            EXPECT_EQ(s.failure(), std::string("bad message from the component at ") + kAt +
                                       ": frame of 1048593 bytes exceeds the limit of 1048592 "
                                       "bytes");
            continue;
        }
        ASSERT_TRUE(s.answered(id)) << s.failure();
        EXPECT_EQ(s.take(id).result, largest);
    }
}

// Every way a frame can be tampered with on the way ends the session before anything forged
// or stale is taken for an answer.
struct Tampering {
    const char* name;
    // The bytes that reach the client after the welcome, given the component's sealed answers
    // to requests 1, 2 and 3.
    std::string (*deliver)(const std::vector<std::string>& answers);
    std::string failure;  // "@" stands for the endpoint
    uint32_t answered;    // requests answered before the fault
};

const std::string kTampered =
    "bad message from the component at @: a frame failed authentication (altered, injected, "
    "replayed or reordered on the way, or one before it was lost)";

class ChannelTampering : public testing::TestWithParam<Tampering> {};

TEST_P(ChannelTampering, EndsTheSessionAndKeepsOnlyGenuineAnswers) {
    const Tampering& t = GetParam();
    ClientSession s(pinned(), kAt);
    // The pings travel in the first flight; their answers are sealed behind the welcome.
    for (int i = 0; i < 3; ++i) s.send(op::kPing, Json::object());
    KeyedComponent component;
    ASSERT_TRUE(component.accept(s)) << s.failure();
    std::vector<std::string> answers;
    for (uint32_t id = 1; id <= 3; ++id) answers.push_back(component.seal(makeResult(id, true)));
    const std::string delivered = t.deliver(answers);
    s.feed(delivered.data(), delivered.size());
    if (t.failure == "closed") s.closed();
    ASSERT_TRUE(s.failed());
    std::string expected =
        t.failure == "closed" ? std::string("the component at @ closed the connection") : t.failure;
    expected.replace(expected.find('@'), 1, kAt);
    EXPECT_EQ(s.failure(), expected);
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(s.answered(id), id <= t.answered) << id;
}

INSTANTIATE_TEST_SUITE_P(
    Client, ChannelTampering,
    testing::Values(
        Tampering{"altered",
                  [](const std::vector<std::string>& a) {
                      std::string bytes = a[0];
                      bytes[kFrameHeaderBytes + 3] ^= 0x01;
                      return bytes;
                  },
                  kTampered, 0},
        Tampering{"replayed", [](const std::vector<std::string>& a) { return a[0] + a[0]; },
                  kTampered, 1},
        Tampering{"reordered", [](const std::vector<std::string>& a) { return a[1] + a[0]; },
                  kTampered, 0},
        Tampering{"dropped", [](const std::vector<std::string>& a) { return a[0] + a[2]; },
                  kTampered, 1},
        Tampering{"injected_plain",
                  [](const std::vector<std::string>& a) {
                      return a[0] + encodeFrame(makeResult(2, false));
                  },
                  kTampered, 1},
        Tampering{"truncated",
                  [](const std::vector<std::string>& a) {
                      return a[0] + a[1].substr(0, a[1].size() - 1);
                  },
                  "closed", 1}),
    [](const testing::TestParamInfo<Tampering>& info) { return info.param.name; });

// The component's half of the handshake, forged or replayed: the client never takes it.
TEST(ClientSession, KeyedHandshakeRefusesImpostorsAndDowngrades) {
    const std::string couldNotProve =
        std::string("the component at ") + kAt +
        " could not prove it holds the management key (the keys differ, or it is not the "
        "component expected)";
    struct Case {
        const char* name;
        std::string (*welcome)(const std::string& hello);
        std::string failure;
    };
    // A welcome that proved the key on an earlier connection.
    static std::string recorded;
    {
        ClientSession earlier(pinned(), kAt);
        std::string hello;
        earlier.takeOutput(hello);
        recorded = KeyedComponent().welcome(hello);
    }
    const Case cases[] = {
        // An impostor cannot read the hello's handshake message; all it can send is noise.
        {"forged_welcome",
         [](const std::string&) {
             return encodeFrame(
                 makeWelcome(Welcome{kProtocolVersion, true, std::string(52, '\x5a')}));
         },
         couldNotProve},
        {"replayed_welcome", [](const std::string&) { return recorded; }, couldNotProve},
        {"no_key", [](const std::string&) { return encodeFrame(kPlainWelcome); },
         std::string("the component at ") + kAt +
             " does not check the management key; refusing it because a key is in use "
             "(ZL_MANAGEMENT_KEY_FILE, else ~/.zelto/id_zelto). Give the component a key and a "
             "clients file, or manage it without a key "
             "by setting ZL_MANAGEMENT_KEY_FILE empty for the run"},
        {"welcome_version_not_the_proven_one",
         [](const std::string& h) {
             KeyedComponent component(kProtocolVersion + 1);
             std::string frame = component.welcome(h);
             Json welcome = messagesIn(frame)[0];
             welcome["version"] = kProtocolVersion;
             return encodeFrame(welcome);
         },
         std::string("bad handshake from the component at ") + kAt +
             ": its welcome does not match its handshake message"},
        {"client_key_not_listed",
         [](const std::string&) {
             return encodeFrame(makeError("authentication failed: the client key " +
                                          fingerprint(clientPair().publicKey) +
                                          " is not accepted here"));
         },
         std::string("the component at ") + kAt +
             " refused the management key: authentication failed: the client key " +
             fingerprint(clientPair().publicKey) +
             " is not accepted here. Have its operator list your public key in its clients file "
             "(probectl --fingerprint KEYFILE prints the line)"},
        // The refusal names the pinned key itself: message 1 was damaged on the way, the key
        // has not changed.
        {"other_key_refusal_naming_the_pinned_key",
         [](const std::string&) {
             return encodeFrame(makeError(kOtherKey, componentPair().publicKey));
         },
         std::string("the component at ") + kAt + " refused the management key: " + kOtherKey},
        {"other_key_refusal_naming_no_key",
         [](const std::string&) { return encodeFrame(makeError(kOtherKey)); },
         std::string("the component at ") + kAt + " refused the management key: " + kOtherKey},
    };
    for (const Case& c : cases) {
        ClientSession s(pinned(), kAt);
        const uint32_t id = s.send(op::kShutdown, Json{{"reason", "x"}});
        std::string hello;
        s.takeOutput(hello);
        const std::string welcome = c.welcome(hello);
        s.feed(welcome.data(), welcome.size());
        EXPECT_EQ(s.failure(), c.failure) << c.name;
        EXPECT_FALSE(s.keyChanged()) << c.name;
        EXPECT_FALSE(s.hasOutput()) << c.name << ": the request must not go out";
        EXPECT_FALSE(s.answered(id)) << c.name;
    }
}

// A component that cannot open message 1 names the key it holds. Another key than the pinned one
// is the loud refusal that names the known-components line; nothing is sent.
TEST(ClientSession, RefusalNamingAnotherKeyIsAChangedKey) {
    const noise::KeyPair other = noise::KeyPair::generate();
    ClientSession s(pinned(), kAt);
    const uint32_t id = s.send(op::kGetName, Json::object());
    std::string hello;
    s.takeOutput(hello);
    // The component holding `other` indeed cannot open a hello made for the pinned key.
    EXPECT_EQ(KeyedComponent(kProtocolVersion, other).welcome(hello), "");
    const std::string refusal = encodeFrame(makeError(kOtherKey, other.publicKey));
    s.feed(refusal.data(), refusal.size());
    EXPECT_TRUE(s.keyChanged());
    EXPECT_EQ(s.failure(),
              std::string("THE KEY OF THE COMPONENT AT ") + kAt + " HAS CHANGED: it offers " +
                  fingerprint(other.publicKey) + ", and " + kKnownFile + " line 3 records " +
                  fingerprint(componentPair().publicKey) +
                  ".\nSomeone may be posing as the component, or its key was "
                  "replaced.\nIf the change is expected, remove it with \"probectl "
                  "--remove-component " +
                  kAt + "\" (or delete line 3 of " + kKnownFile + ") and connect again.");
    ASSERT_NE(s.refusal(), nullptr);
    EXPECT_TRUE(s.refusal()->hasComponentKey);
    EXPECT_EQ(s.refusal()->componentKey, other.publicKey);
    EXPECT_FALSE(s.hasOutput());
    EXPECT_FALSE(s.answered(id));
}

// Without a key the refusal of a keyed component still names its key: how a client learns it.
TEST(ClientSession, KeylessRefusalKeepsTheNamedKey) {
    for (const bool named : {true, false}) {
        ClientSession s(kAt);
        output(s);
        const std::string text =
            "authentication required: this component accepts only clients whose keys it lists";
        feed(s, {named ? makeError(text, componentPair().publicKey) : makeError(text)});
        EXPECT_EQ(s.failure(), std::string("the component at ") + kAt +
                                   " requires a management key: set ZL_MANAGEMENT_KEY_FILE to "
                                   "the file holding it, or keep it as ~/.zelto/id_zelto "
                                   "(probectl --generate-key makes a key pair; the component's "
                                   "operator lists its public key)");
        ASSERT_NE(s.refusal(), nullptr);
        EXPECT_EQ(s.refusal()->message, text);
        EXPECT_EQ(s.refusal()->hasComponentKey, named);
        if (named) {
            EXPECT_EQ(s.refusal()->componentKey, componentPair().publicKey);
        }
        EXPECT_FALSE(s.keyChanged());
    }
}

TEST(ClientSession, NeverMoreThanTheBoundUnderWay) {
    ClientSession s(kAt);
    std::vector<uint32_t> ids;
    const std::size_t bound = ClientSession::kMaxOutstanding;
    for (std::size_t i = 0; i < bound + 4; ++i) ids.push_back(s.send(op::kPing, Json::object()));
    std::vector<uint32_t> sent = requestIds(output(s));
    ASSERT_EQ(sent.size(), ClientSession::kMaxOutstanding);
    EXPECT_EQ(sent.front(), ids[0]);
    EXPECT_EQ(s.outstanding(), ClientSession::kMaxOutstanding);

    // Each answer makes room for one more, in order.
    feed(s, {kPlainWelcome, makeResult(ids[0], true), makeResult(ids[1], true)});
    EXPECT_EQ(requestIds(output(s)), (std::vector<uint32_t>{ids[bound], ids[bound + 1]}));
    EXPECT_EQ(s.outstanding(), ClientSession::kMaxOutstanding);
}

TEST(ClientSession, AnswerOfAnAbandonedRequestIsDropped) {
    ClientSession s(kAt);
    const uint32_t first = s.send(op::kGetName, Json::object());
    const uint32_t second = s.send(op::kGetType, Json::object());
    output(s);
    s.abandon(first);
    feed(s, {kPlainWelcome, makeResult(first, "late"), makeResult(second, "current")});
    EXPECT_FALSE(s.failed()) << s.failure();
    EXPECT_FALSE(s.answered(first));
    ASSERT_TRUE(s.answered(second));
    EXPECT_EQ(s.take(second).result, "current");
    EXPECT_EQ(s.outstanding(), 0u);
}

struct Fault {
    const char* name;
    bool keyed;
    std::vector<Json> from;  // what the component sends, after the client's first output
    std::string failure;     // "@" stands for the endpoint
};

class SessionFault : public testing::TestWithParam<Fault> {};

// One request more than the bound is asked for (ids 1 to 33): 32 are sent, the 33rd waits.
TEST_P(SessionFault, EndsTheSessionWithAnOperatorMessage) {
    const Fault& f = GetParam();
    ClientSession s = f.keyed ? ClientSession(pinned(), kAt) : ClientSession(kAt);
    for (size_t i = 0; i < ClientSession::kMaxOutstanding + 1; ++i) {
        s.send(op::kPing, Json::object());
    }
    output(s);
    feed(s, f.from);
    ASSERT_TRUE(s.failed());
    std::string expected = f.failure;
    const auto hole = expected.find('@');
    if (hole != std::string::npos) expected.replace(hole, 1, kAt);
    EXPECT_EQ(s.failure(), expected);
    // Nothing more is sent once the session failed.
    EXPECT_FALSE(s.hasOutput());
}

const std::string kNotSent =
    "bad answer from the component at @: it answers a request that was not sent";

INSTANTIATE_TEST_SUITE_P(
    Client, SessionFault,
    testing::Values(
        Fault{"answer_to_id_zero", false, {kPlainWelcome, makeResult(0, true)}, kNotSent},
        // 33 requests were asked for; the 33rd waits for room and has not been sent.
        Fault{"answer_to_a_request_still_waiting",
              false,
              {kPlainWelcome, makeResult(33, true)},
              kNotSent},
        Fault{"answer_to_an_id_never_given",
              false,
              {kPlainWelcome, makeResult(1000, true)},
              kNotSent},
        Fault{"second_answer",
              false,
              {kPlainWelcome, makeResult(1, true), makeResult(1, true)},
              "bad answer from the component at @: it answers a request a second time"},
        Fault{"error_after_welcome",
              false,
              {kPlainWelcome, makeError("shutting down")},
              "the component at @ closed the connection: shutting down"},
        Fault{"answer_before_welcome",
              false,
              {makeResult(1, true)},
              "bad handshake from the component at @: expected a welcome or error message"},
        Fault{"refused_hello",
              false,
              {makeError("no common protocol version: the component speaks version 3")},
              "the component at @ refused the connection: no common protocol version: the "
              "component speaks version 3"},
        Fault{"key_required",
              false,
              {makeError("authentication required: this component accepts only clients whose "
                         "keys it lists")},
              "the component at @ requires a management key: set ZL_MANAGEMENT_KEY_FILE to the "
              "file holding it, or keep it as ~/.zelto/id_zelto (probectl --generate-key makes a "
              "key pair; the component's operator lists its public key)"},
        Fault{"plain_welcome_with_a_key",
              true,
              {kPlainWelcome},
              "the component at @ does not check the management key; refusing it because "
              "a key is in use (ZL_MANAGEMENT_KEY_FILE, else ~/.zelto/id_zelto). Give the "
              "component a key and a clients file, or "
              "manage it without a key by setting ZL_MANAGEMENT_KEY_FILE empty for the run"},
        Fault{"keyed_welcome_without_a_key",
              false,
              {makeWelcome(Welcome{kProtocolVersion, true, std::string(52, 'x')})},
              "bad handshake from the component at @: it answers a handshake the client did not "
              "offer"},
        // An answer, or a refusal, of more values than a client takes: refused before its tree
        // is built.
        Fault{"answer_of_too_many_values",
              false,
              {kPlainWelcome,
               makeResult(1, Json(std::vector<Json>(kMaxAnswerValues, Json::object())))},
              "bad message from the component at @: message holds more than 32768 values"},
        Fault{"refusal_of_too_many_values",
              false,
              {Json{{"type", "error"},
                    {"message", "no"},
                    {"padding", std::vector<Json>(kMaxAnswerValues, Json::array())}}},
              "bad message from the component at @: message holds more than 32768 values"},
        Fault{"version_not_offered",
              false,
              {makeWelcome(Welcome{1, false, std::string()})},
              "bad handshake from the component at @: it chose a version that was not offered"},
        // Version 2 is gone: a component that still chooses it is refused, with a key or not.
        Fault{"version_2_without_a_key",
              false,
              {makeWelcome(Welcome{2, false, std::string()})},
              "bad handshake from the component at @: it chose a version that was not offered"},
        Fault{"version_2_with_a_key",
              true,
              {makeWelcome(Welcome{2, true, std::string(52, 'x')})},
              "bad handshake from the component at @: it chose a version that was not offered"},
        // The key of a refusal is read before anything else of it: first contact and
        // --scan-key say so.
        Fault{"refusal_naming_no_key",
              false,
              {Json{{"type", "error"},
                    {"message", "authentication required: x"},
                    {"componentKey", "not a key"}}},
              "bad handshake from the component at @: \"error\" message has no valid "
              "\"componentKey\" (a key in base64)"},
        Fault{"refusal_of_the_first_flight",
              true,
              {makeError("handshake refused: setLogLevel may not travel in the handshake: it "
                         "changes state")},
              "the component at @ refused the connection: handshake refused: setLogLevel may "
              "not travel in the handshake: it changes state"}),
    [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// The quick way to a text answer (one read holding exactly that answer) against the full way:
// whatever it declines, the same bytes fed in give the answer or fault they always gave.
struct QuickCase {
    const char* name;
    std::string bytes;  // one read, for request 1 on an established plain session
    bool quick;
    const char* text;     // the answer's text either way; null when there is none
    const char* failure;  // after the bytes are fed (not quick); "@" stands for the endpoint
};

std::string frames(const std::vector<Json>& messages) {
    std::string bytes;
    for (const Json& m : messages) appendFrame(bytes, m);
    return bytes;
}

class QuickTextAnswer : public testing::TestWithParam<QuickCase> {};

TEST_P(QuickTextAnswer, TakesOnlyALoneTextAnswerAndAgreesWithTheFullWay) {
    const QuickCase& c = GetParam();
    ClientSession s(kAt);
    output(s);
    feed(s, {kPlainWelcome});
    const uint32_t id = s.send(op::kGetName, Json::object());
    ASSERT_EQ(id, 1u);
    output(s);
    std::string_view text;
    ASSERT_EQ(s.takeTextAnswer(id, c.bytes.data(), c.bytes.size(), text), c.quick);
    if (c.quick) {
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(s.outstanding(), 0u);
        EXPECT_FALSE(s.answered(id));
        // The request is done: the next one goes out at once, and a repeat of the answer is
        // the component's fault, as on the full way.
        const uint32_t next = s.send(op::kGetType, Json::object());
        EXPECT_EQ(requestIds(output(s)), std::vector<uint32_t>{next});
        s.feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(s.failure(), std::string("bad answer from the component at ") + kAt +
                                   ": it answers a request a second time");
        return;
    }
    s.feed(c.bytes.data(), c.bytes.size());
    if (c.text != nullptr) {
        ASSERT_TRUE(s.answered(id)) << s.failure();
        EXPECT_EQ(s.take(id).result, c.text);
    }
    std::string expected = c.failure;
    const auto hole = expected.find('@');
    if (hole != std::string::npos) expected.replace(hole, 1, kAt);
    EXPECT_EQ(s.failure(), expected);
}

const std::string kQuickAnswer = frames({makeResult(1, "zlsample")});

INSTANTIATE_TEST_SUITE_P(
    Client, QuickTextAnswer,
    testing::Values(
        QuickCase{"lone_text_answer", kQuickAnswer, true, "zlsample", ""},
        QuickCase{"empty_text", frames({makeResult(1, "")}), true, "", ""},
        QuickCase{"answer_and_more_in_one_read", kQuickAnswer + frames({makeResult(1, "again")}),
                  false, "zlsample",
                  "bad answer from the component at @: it answers a request a second time"},
        QuickCase{"part_of_the_answer", kQuickAnswer.substr(0, kQuickAnswer.size() - 1), false,
                  nullptr, ""},
        QuickCase{"answer_to_another_request", frames({makeResult(2, "zlsample")}), false, nullptr,
                  "bad answer from the component at @: it answers a request that was not sent"},
        QuickCase{"text_with_an_escape", frames({makeResult(1, "zl\"sample")}), false, "zl\"sample",
                  ""},
        QuickCase{"text_beyond_ascii", frames({makeResult(1, "zl\u00e9")}), false, "zl\u00e9", ""},
        QuickCase{"refused_operation", frames({makeFailure(1, "no such thing")}), false, nullptr,
                  ""},
        QuickCase{"number_result", frames({makeResult(1, 42)}), false, nullptr, ""},
        QuickCase{"length_longer_than_the_read",
                  std::string("\0\0\1\0", 4) + kQuickAnswer.substr(4), false, nullptr, ""},
        QuickCase{"closing_error", frames({makeError("shutting down")}), false, nullptr,
                  "the component at @ closed the connection: shutting down"}),
    [](const testing::TestParamInfo<QuickCase>& info) { return info.param.name; });

TEST(ClientSession, QuickTextAnswerOnlyWhenNothingElseIsUnderWay) {
    const auto established = [](ClientSession& s) {
        output(s);
        feed(s, {kPlainWelcome});
    };
    std::string_view text;
    {  // bytes of the answer already held from an earlier read
        ClientSession s(kAt);
        established(s);
        const uint32_t id = s.send(op::kGetName, Json::object());
        output(s);
        s.feed(kQuickAnswer.data(), 3);
        EXPECT_FALSE(s.takeTextAnswer(id, kQuickAnswer.data() + 3, kQuickAnswer.size() - 3, text));
        s.feed(kQuickAnswer.data() + 3, kQuickAnswer.size() - 3);
        ASSERT_TRUE(s.answered(id));
        EXPECT_EQ(s.take(id).result, "zlsample");
    }
    {  // a second request under way
        ClientSession s(kAt);
        established(s);
        const uint32_t first = s.send(op::kGetName, Json::object());
        s.send(op::kGetType, Json::object());
        output(s);
        EXPECT_FALSE(s.takeTextAnswer(first, kQuickAnswer.data(), kQuickAnswer.size(), text));
    }
    {  // the caller stopped waiting for it: the late answer is dropped, not handed out
        ClientSession s(kAt);
        established(s);
        const uint32_t id = s.send(op::kGetName, Json::object());
        output(s);
        s.abandon(id);
        EXPECT_FALSE(s.takeTextAnswer(id, kQuickAnswer.data(), kQuickAnswer.size(), text));
        s.feed(kQuickAnswer.data(), kQuickAnswer.size());
        EXPECT_FALSE(s.failed()) << s.failure();
        EXPECT_FALSE(s.answered(id));
        EXPECT_EQ(s.outstanding(), 0u);
    }
    {  // before the welcome
        ClientSession s(kAt);
        const uint32_t id = s.send(op::kGetName, Json::object());
        output(s);
        EXPECT_FALSE(s.takeTextAnswer(id, kQuickAnswer.data(), kQuickAnswer.size(), text));
    }
    {  // with a key every answer is sealed and opened on the full way
        KeyedComponent component;
        ClientSession s(pinned(), kAt);
        ASSERT_TRUE(component.accept(s));
        const uint32_t id = s.send(op::kGetName, Json::object());
        std::string request;
        s.takeOutput(request);
        ASSERT_EQ(requestIds(component.open(request)), std::vector<uint32_t>{id});
        const std::string sealed = component.seal(makeResult(id, "zlsample"));
        EXPECT_FALSE(s.takeTextAnswer(id, sealed.data(), sealed.size(), text));
        s.feed(sealed.data(), sealed.size());
        ASSERT_TRUE(s.answered(id));
        EXPECT_EQ(s.take(id).result, "zlsample");
    }
}

// The bound on values admits an answer of exactly that many, whatever its shape: the message,
// its four members and the result's elements.
TEST(ClientSession, AnswerOfTheMostValuesIsTaken) {
    const std::size_t elements = kMaxAnswerValues - 5;
    for (const Json& element : {Json::object(), Json::array(), Json("t"), Json(0)}) {
        SCOPED_TRACE(element.dump());
        ClientSession s(kAt);
        const uint32_t id = s.send(op::kGetName, Json::object());
        output(s);
        const Json result(std::vector<Json>(elements, element));
        feed(s, {kPlainWelcome, makeResult(id, result)});
        ASSERT_FALSE(s.failed()) << s.failure();
        ASSERT_TRUE(s.answered(id));
        EXPECT_EQ(s.take(id).result.size(), elements);
    }
}

TEST(ClientSession, AnswersBeforeAFaultStayAvailable) {
    ClientSession s(kAt);
    const uint32_t id = s.send(op::kShutdown, Json{{"reason", "upgrade"}});
    output(s);
    feed(s, {kPlainWelcome, makeResult(id, nullptr)});
    s.closed();
    EXPECT_EQ(s.failure(), std::string("the component at ") + kAt + " closed the connection");
    ASSERT_TRUE(s.answered(id));
    EXPECT_TRUE(s.take(id).ok);
}

// docs/management-protocol.md, where a third party reads what a client does around the welcome.
std::string protocolDocument() {
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/management-protocol.md");
    EXPECT_TRUE(in) << "cannot read docs/management-protocol.md under " << ZL_SOURCE_DIR;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The document's row for the frames a client takes before the handshake is complete: the
// largest welcome is taken, one byte more is refused with the row's text.
TEST(ClientSession, LargestWelcomeIsTheOneTheDocumentGives) {
    std::smatch row;
    const std::string document = protocolDocument();
    ASSERT_TRUE(std::regex_search(
        document, row,
        std::regex(
            "\\| payload of a frame a client receives before the handshake is complete "
            "[^|]*\\| 1 to ([0-9,]+) bytes[^|]*\\| larger: the client fails with \"([^\"]+)\"")))
        << "the document has no row for a client's frames before the handshake";
    const std::string digits = std::regex_replace(row[1].str(), std::regex(","), "");
    const std::size_t largest = std::stoul(digits);
    // A welcome padded with a key the client does not know to `size` bytes.
    const auto welcome = [](std::size_t size) {
        const std::string head = R"({"auth":"none","pad":")";
        const std::string tail =
            R"(","type":"welcome","version":)" + std::to_string(kProtocolVersion) + "}";
        std::string payload = head + std::string(size - head.size() - tail.size(), 'x') + tail;
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(size >> (24 - 8 * i));
        return frame + payload;
    };
    {
        ClientSession s(kAt);
        output(s);
        const std::string frame = welcome(largest);
        s.feed(frame.data(), frame.size());
        EXPECT_TRUE(s.established()) << s.failure();
    }
    ClientSession s(kAt);
    output(s);
    const std::string frame = welcome(largest + 1);
    s.feed(frame.data(), frame.size());
    std::string expected = std::regex_replace(row[2].str(), std::regex("HOST:PORT"), kAt);
    expected = std::regex_replace(expected, std::regex("\\bN\\b"), std::to_string(largest + 1));
    EXPECT_EQ(s.failure(), expected);
}

// The document's account of a changed `version` in a keyed welcome: a version not offered is
// refused with its first text; one offered that message 2 does not carry with its second.
TEST(ClientSession, ChangedWelcomeVersionGivesTheDocumentsTexts) {
    std::smatch bullet;
    const std::string document = protocolDocument();
    ASSERT_TRUE(std::regex_search(
        document, bullet,
        std::regex(
            "changing the `welcome`'s `version` makes the client refuse it\\.[^\"]*\"([^\"]+)\""
            "[^\"]*\"([^\"]+)\"")))
        << "the document does not say what a changed version gives";
    const auto unfold = [](const std::string& text) {
        return std::regex_replace(text, std::regex("\\s+"), " ");
    };
    const std::string bad = std::string("bad handshake from the component at ") + kAt + ": ";
    struct Case {
        uint32_t proven;   // the version message 2 carries
        uint32_t claimed;  // the version the welcome says
        std::string failure;
    };
    const Case cases[] = {
        {kProtocolVersion, kProtocolVersion + 1, bad + unfold(bullet[1].str())},
        {kProtocolVersion + 1, kProtocolVersion, bad + unfold(bullet[2].str())},
    };
    for (const Case& c : cases) {
        ClientSession s(pinned(), kAt);
        std::string hello;
        s.takeOutput(hello);
        KeyedComponent component(c.proven);
        Json welcome = messagesIn(component.welcome(hello))[0];
        welcome["version"] = c.claimed;
        const std::string frame = encodeFrame(welcome);
        s.feed(frame.data(), frame.size());
        EXPECT_EQ(s.failure(), c.failure) << c.claimed;
    }
}

// The session sees the same, however the bytes behind a good welcome are split into feeds: the
// handshake is complete, the answer that came whole is there, and the fault ends the session.
TEST(ClientSession, WhatFollowsTheWelcomeIsTheSameWhereverTheBytesSplit) {
    std::string bytes;
    for (const Json& m : {kPlainWelcome, makeResult(1, "sample"), makeResult(9, 1)}) {
        ASSERT_TRUE(appendFrame(bytes, m));
    }
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        ClientSession s(kAt);
        const uint32_t id = s.send(op::kGetName, Json::object());
        s.send(op::kGetType, Json::object());
        output(s);
        s.feed(bytes.data(), split);
        s.feed(bytes.data() + split, bytes.size() - split);
        EXPECT_TRUE(s.welcomed()) << split;
        EXPECT_EQ(s.failure(), std::string("bad answer from the component at ") + kAt +
                                   ": it answers a request that was not sent")
            << split;
        ASSERT_TRUE(s.answered(id)) << split;
        EXPECT_EQ(s.take(id).result, "sample") << split;
    }
}

TEST(ClientSession, BrokenFrameIsReported) {
    ClientSession s(kAt);
    output(s);
    const std::string oversized("\x00\x20\x00\x00", 4);
    s.feed(oversized.data(), oversized.size());
    EXPECT_EQ(s.failure(), std::string("bad message from the component at ") + kAt +
                               ": frame of 2097152 bytes exceeds the limit of 1048576 bytes");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com

namespace com {
namespace zelto {
namespace management {
namespace {

// Under load the component asks for a proof before its welcome: the client sends its hello again,
// the same message 1 with a proof the component checks with its own ss, then takes the welcome;
// a second challenge, or one to a client without a key, fails the handshake.
TEST(ClientSession, AChallengeIsAnsweredOnceWithAProofOfTheSameMessage1) {
    ClientSession s(pinned(), kAt);
    s.send(op::kGetName, Json::object());
    std::string bytes;
    s.takeOutput(bytes);
    const std::vector<Json> first = messagesIn(bytes);
    ASSERT_EQ(first.size(), 1u);
    ChallengeMessage challenge;
    randomBytes(challenge.challenge.data(), challenge.challenge.size());
    feed(s, {makeChallenge(challenge)});
    EXPECT_FALSE(s.failed()) << s.failure();
    std::string again;
    s.takeOutput(again);
    const std::vector<Json> second = messagesIn(again);
    ASSERT_EQ(second.size(), 1u);
    Hello hello, original;
    std::string error;
    ASSERT_TRUE(parseHello(second[0], hello, error)) << error;
    ASSERT_TRUE(parseHello(first[0], original, error)) << error;
    EXPECT_EQ(hello.noise, original.noise);
    EXPECT_EQ(hello.versions, (std::vector<uint32_t>{3, 4}));
    ASSERT_TRUE(hello.hasProof);
    // Checked as a component checks it, from its side of ss.
    noise::Key shared;
    ASSERT_TRUE(noise::x25519(componentPair().privateKey, clientPair().publicKey, shared));
    const noise::Hash k = proofKey(shared);
    EXPECT_EQ(hello.proof.challenge, challenge.challenge);
    EXPECT_EQ(hello.proof.hint, proofHint(k, challenge.challenge));
    EXPECT_EQ(hello.proof.mac, proofMac(k, challenge.challenge, hello.noise));

    KeyedComponent component;
    const std::string welcome = component.welcome(again);
    ASSERT_FALSE(welcome.empty());
    s.feed(welcome.data(), welcome.size());
    EXPECT_TRUE(s.established()) << s.failure();
    EXPECT_EQ(s.version(), 4u);
    EXPECT_EQ(s.firstFlight(), 1u);

    ClientSession twice(pinned(), kAt);
    twice.takeOutput(bytes);
    feed(twice, {makeChallenge(challenge), makeChallenge(challenge)});
    EXPECT_EQ(
        twice.failure(),
        "bad handshake from the component at component.example:15903: it sent a second challenge");
    ClientSession keyless(kAt);
    keyless.takeOutput(bytes);
    feed(keyless, {makeChallenge(challenge)});
    EXPECT_EQ(
        keyless.failure(),
        "bad handshake from the component at component.example:15903: it sent a challenge to a "
        "client without a key");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
