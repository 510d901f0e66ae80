// The component's session past a keyed handshake. The harness is an honest client that
// completes the handshake and then follows the input's script (channel_fuzz_common.h): each
// step seals any bytes as a message (so that the readers of opened messages see arbitrary
// text) or a well-formed request, or tampers with the wire: a frame altered, dropped,
// replayed, reordered, cut short, never sealed, or bytes without framing.
//
// Checked after every step: an authentic frame queues a request exactly when it holds one the
// full parser accepts (and the queue has room), and ends the session otherwise; nothing is
// queued once a frame failed authentication; a whole frame that does not authenticate ends the
// session. At the end everything the session sent must open with the client's keys and decode
// as whole frames: the answers in order, then the error that ended the session, if it ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "channel_fuzz_common.h"
#include "libzlagent/session.h"
#include "zlidentity/identity.h"
#include "zlwire/operations.h"

using namespace com::zelto::agent;
using namespace com::zelto::management;

namespace {

// Fixed keys, so that an input replays the same handshake but for the component's ephemeral key.
noise::KeyPair fixedKey(uint8_t seed) {
    noise::Key privateKey{};
    privateKey.fill(seed);
    return noise::KeyPair::fromPrivateKey(privateKey);
}

const noise::KeyPair kComponent = fixedKey(1);
const noise::KeyPair kClient = fixedKey(2);

std::shared_ptr<const SessionKeys> componentKeys() {
    static const std::shared_ptr<const SessionKeys> keys = std::make_shared<const SessionKeys>(
        kComponent,
        parseAcceptedClients("admin zelto-x25519 " + keyToBase64(kClient.publicKey) + " fuzz\n"),
        nullptr);
    return keys;
}
const char* const kOps[] = {op::kPing,    op::kGetName,          op::kSetLogLevel,
                            op::kGetInfo, op::kDisconnectSender, op::kDoRequest};

void check(bool condition) {
    if (!condition) std::abort();
}

// The request a payload holds as the full parser reads it.
bool readRequest(const std::string& payload, Request& request) {
    Json message;
    std::string error;
    return parsePayload(payload.data(), payload.size(), message, error) &&
           parseRequest(message, request, error);
}

// A well-formed request made of the step's bytes: the arguments are the rest of the bytes
// where they are a JSON object, else a text holding them.
std::string requestPayload(const std::string& bytes) {
    const uint32_t id = bytes.size() > 0 ? static_cast<uint8_t>(bytes[0]) : 0;
    const char* op = kOps[bytes.size() > 1 ? static_cast<uint8_t>(bytes[1]) % std::size(kOps) : 0];
    const std::string rest = bytes.size() > 2 ? bytes.substr(2) : std::string();
    Json args;
    std::string error;
    if (!parsePayload(rest.data(), rest.size(), args, error)) args = Json{{"text", rest}};
    std::string frame;
    check(appendRequestFrame(frame, id, op, args));
    return frame.substr(kFrameHeaderBytes);
}

// The client's half of the handshake: its hello goes in, the session's welcome must complete
// it. Returns the client's keys.
SecureChannel handshake(Session& session, PieceFeeder& feeder) {
    const std::vector<uint32_t> versions{kProtocolVersion};
    noise::Handshake client(noise::Handshake::Role::kInitiator, handshakePrologue(versions),
                            kClient, kComponent.publicKey, fuzzEphemeral());
    Hello hello{versions, std::string()};
    check(client.writeMessage(std::string(), hello.noise));
    std::string bytes, out;
    check(appendHelloFrame(bytes, hello));
    feeder.feed(bytes, [&](const char* p, std::size_t n) { session.feed(p, n, out); });
    check(session.established());

    FrameDecoder decoder;
    decoder.feed(out.data(), out.size());
    Json message;
    Welcome welcome;
    std::string error, payload;
    uint32_t version = 0;
    check(decoder.next(message) == FrameDecoder::Status::kMessage);
    check(decoder.next(message) == FrameDecoder::Status::kNeedMore && !decoder.midFrame());
    check(parseWelcome(message, welcome, error) && welcome.authenticated &&
          welcome.version == kProtocolVersion);
    check(client.readMessage(welcome.noise, payload) && readVersionPayload(payload, version) &&
          version == welcome.version);
    return SecureChannel(client.transportKeys());
}

// What the agent does with the requests: each must be the next one an authentic frame held;
// its answer is written and sealed behind what the session sent.
void answer(Session& session, std::deque<Request>& expected, std::vector<uint32_t>& answered,
            std::string& out) {
    Request request;
    while (session.nextRequest(request)) {
        check(!expected.empty());
        const Request& want = expected.front();
        check(request.id == want.id && request.op == want.op && request.args == want.args);
        expected.pop_front();
        const std::size_t start = out.size();
        check(appendResultFrame(out, request.id, request.op));
        check(session.seal(out, start));
        answered.push_back(request.id);
    }
}

// Everything the session sent after the welcome: sealed whole frames, the answers in order,
// then the error, only when the session ended.
void checkOutput(const Session& session, SecureChannel& channel, const std::string& out,
                 const std::vector<uint32_t>& answered) {
    FrameDecoder decoder;
    decoder.setMaxFrameBytes(kMaxSealedFrameBytes);
    decoder.feed(out.data(), out.size());
    std::size_t answers = 0;
    bool ended = false;
    std::string payload;
    while (decoder.nextPayload(payload) == FrameDecoder::Status::kMessage) {
        check(!ended && channel.open(payload));
        Json message;
        std::string error;
        check(parsePayload(payload.data(), payload.size(), message, error));
        Response response;
        ErrorMessage closing;
        if (parseResponse(message, response, error)) {
            check(answers < answered.size() && response.id == answered[answers++]);
        } else {
            check(parseError(message, closing, error) && closing.message == session.failure());
            ended = true;
        }
    }
    check(!decoder.failed() && !decoder.midFrame());
    check(answers == answered.size());
    check(ended == (session.state() == Session::State::kClosing));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzScript script(data, size);
    const bool answerEachStep = (script.settings() & 1) != 0;
    PieceFeeder feeder(script.settings() >> 1);
    Session session(componentKeys());
    const SecureChannel keys = handshake(session, feeder);
    FuzzWire wire(keys);
    SecureChannel reader = keys;

    std::string out;
    std::deque<Request> expected;    // requests the session must hand out, in order
    std::vector<uint32_t> answered;  // ids of the answers written, in order
    FuzzScript::Step step;
    constexpr int kKinds = static_cast<int>(FuzzWire::Action::kCount) + 1;
    while (script.next(step)) {
        const int kind = (step.action & 0x0f) % kKinds;
        const bool wellFormed = kind == static_cast<int>(FuzzWire::Action::kCount);
        const std::string payload = wellFormed ? requestPayload(step.bytes) : step.bytes;
        const auto action = wellFormed ? FuzzWire::Action::kSeal : FuzzWire::Action(kind);
        const bool wasReady = session.state() == Session::State::kReady;
        const std::size_t queuedBefore = session.queuedRequests();

        const FuzzWire::Delivery d =
            wire.deliver(action, payload, step.position, static_cast<uint8_t>(step.action >> 4));
        feeder.feed(d.bytes, [&](const char* p, std::size_t n) { session.feed(p, n, out); });

        if (d.honest && wasReady) {
            Request request;
            if (readRequest(payload, request) && queuedBefore < Session::kMaxQueuedRequests) {
                check(session.state() == Session::State::kReady);
                check(session.queuedRequests() == queuedBefore + 1);
                expected.push_back(std::move(request));
            } else {
                check(session.state() == Session::State::kClosing);
                check(session.queuedRequests() == queuedBefore);
            }
        } else {
            check(session.queuedRequests() == queuedBefore);
        }
        if (d.mustFail) check(session.state() == Session::State::kClosing);
        if (session.state() == Session::State::kClosing) check(!session.failure().empty());
        if (answerEachStep) answer(session, expected, answered, out);
    }
    answer(session, expected, answered, out);
    check(expected.empty());
    session.appendFarewell(out);
    checkOutput(session, reader, out, answered);
    return 0;
}
