// The client's session from the component's side of the wire. The harness plays the component:
// it answers the hello, opens and records every request the client sends, and follows the
// input's script (channel_fuzz_common.h): each step sends any bytes as a message or a
// well-formed answer, tampers with the wire (a frame altered, dropped, replayed, reordered, cut
// short, never sealed, or bytes without framing), or acts as the client's caller would: send
// another request, abandon one, take the answers, report the connection closed.
//
// The first byte of settings chooses a keyed session, whose handshake the harness completes,
// or one without a key, where even the welcome comes from the script. Checked after every step:
// a failed session stays failed with the same text and sends nothing more; requests go out in
// order of their ids and, with a key, sealed; an answered id was really sent; taking an answer
// gives the one that came for it. With a key, besides: an authentic frame is taken in exactly
// when it answers a request sent and not yet answered, and ends the session otherwise; nothing
// is taken in once a frame failed authentication; a whole frame that does not authenticate
// ends the session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "channel_fuzz_common.h"
#include "client_session.h"
#include "zlwire/operations.h"

using namespace com::zelto::management;

namespace {

// Fixed static keys: a run must be repeatable from its input alone.
noise::KeyPair fixedPair(uint8_t first) {
    noise::Key privateKey;
    for (std::size_t i = 0; i < privateKey.size(); ++i) {
        privateKey[i] = static_cast<uint8_t>(first + i);
    }
    return noise::KeyPair::fromPrivateKey(privateKey);
}

const noise::KeyPair& clientPair() {
    static const noise::KeyPair pair = fixedPair(0x01);
    return pair;
}

const noise::KeyPair& componentPair() {
    static const noise::KeyPair pair = fixedPair(0x81);
    return pair;
}

ClientSession makeSession(bool keyed, const char* endpoint) {
    if (!keyed) return ClientSession(endpoint);
    SessionKeys keys;
    keys.client = clientPair();
    keys.component = componentPair().publicKey;
    return ClientSession(keys, endpoint);
}

const char kEndpoint[] = "fuzz.example:15903";
const char* const kOps[] = {op::kPing, op::kGetName, op::kGetInfo, op::kDoRequest};

void check(bool condition) {
    if (!condition) std::abort();
}

// The component's view of the client's requests and of what became of each.
struct Model {
    struct Entry {
        std::string op;
        bool received = false;   // the component has it
        bool abandoned = false;  // the caller stopped waiting for it
        bool answered = false;   // its answer was taken in
        bool done = false;       // taken by the caller, or dropped after it was abandoned
        Response response;
    };

    Entry* entry(uint32_t id) {
        return id >= 1 && id <= entries.size() ? &entries[id - 1] : nullptr;
    }

    std::vector<Entry> entries;  // request id i + 1
    uint32_t received = 0;       // the highest id the component has
    std::size_t takenIn = 0;     // answers the client took in, abandoned ones included
};

class Harness {
  public:
    Harness(bool keyed, std::size_t firstPiece)
        : keyed_(keyed), client_(makeSession(keyed, kEndpoint)), feeder_(firstPiece) {
        fromClient_.setMaxFrameBytes(kMaxSealedFrameBytes);
    }

    // Sends `count` requests, then the hello and, with a key, the welcome that completes it.
    void start(unsigned count) {
        for (unsigned i = 0; i < count; ++i) send(std::string(1, static_cast<char>(i)));
        std::string bytes;
        client_.takeOutput(bytes);
        fromClient_.feed(bytes.data(), bytes.size());
        std::string payload, error;
        Json message;
        Hello hello;
        check(fromClient_.nextPayload(payload) == FrameDecoder::Status::kMessage);
        check(parsePayload(payload.data(), payload.size(), message, error));
        check(parseHello(message, hello, error) && hello.noise.empty() == !keyed_);
        if (keyed_) {
            // The requests outside the first flight wait for the keys: nothing but the hello is
            // out yet.
            check(fromClient_.nextPayload(payload) == FrameDecoder::Status::kNeedMore);
            noise::Handshake component(noise::Handshake::Role::kResponder,
                                       handshakePrologue(hello.versions), componentPair(),
                                       noise::Key{}, fuzzEphemeral());
            Welcome welcome{kProtocolVersion, true, std::string()};
            check(component.readMessage(hello.noise, payload));
            check(component.remoteStatic() == clientPair().publicKey);
            receiveFirstFlight(payload);
            check(component.writeMessage(versionPayload(kProtocolVersion), welcome.noise));
            channel_ = SecureChannel(component.transportKeys());
            std::string frame;
            check(appendWelcomeFrame(frame, welcome));
            feed(frame);
            check(client_.established() && client_.version() == kProtocolVersion);
        }
        wire_ = FuzzWire(channel_);
        receive();
    }

    void step(const FuzzScript::Step& step) {
        const bool wasFailed = client_.failed();
        const std::string failure = client_.failure();
        constexpr int kWire = static_cast<int>(FuzzWire::Action::kCount);
        const int kind = (step.action & 0x0f) % (kWire + 5);
        if (kind < kWire) {
            deliver(FuzzWire::Action(kind), step.bytes, step);
        } else if (kind == kWire) {
            deliver(FuzzWire::Action::kSeal, answerPayload(step.bytes), step);
        } else if (kind == kWire + 1) {
            send(step.bytes);
        } else if (kind == kWire + 2) {
            abandon(step.bytes.empty() ? 0 : static_cast<uint8_t>(step.bytes[0]));
        } else if (kind == kWire + 3) {
            takeAnswers();
        } else {
            client_.closed();
            check(client_.failed());
        }
        receive();
        if (wasFailed) check(client_.failed() && client_.failure() == failure);
        checkModel();
    }

    void finish() {
        takeAnswers();
        checkModel();
    }

  private:
    void feed(const std::string& bytes) {
        feeder_.feed(bytes, [this](const char* p, std::size_t n) { client_.feed(p, n); });
    }

    void send(const std::string& bytes) {
        const char* op = kOps[bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % std::size(kOps)];
        const uint32_t id = client_.send(op, Json{{"text", bytes}});
        check(id == model_.entries.size() + 1);
        model_.entries.emplace_back();
        model_.entries.back().op = op;
    }

    // A well-formed answer made of the step's bytes: its id (0 and ids never given included),
    // success or failure, and a text.
    std::string answerPayload(const std::string& bytes) const {
        const uint32_t id =
            bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % (model_.entries.size() + 2);
        const bool ok = bytes.size() < 2 || (bytes[1] & 1) == 0;
        const std::string text = bytes.size() > 2 ? bytes.substr(2) : std::string();
        const Json message = ok ? makeResult(id, text) : makeFailure(id, text);
        return message.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    void deliver(FuzzWire::Action action, const std::string& payload, const FuzzScript::Step& s) {
        const bool wasReady = client_.established();
        const FuzzWire::Delivery d =
            wire_.deliver(action, payload, s.position, static_cast<uint8_t>(s.action >> 4));
        feed(d.bytes);
        if (!keyed_) return;
        if (d.honest && wasReady) expectAnswer(payload);
        if (d.mustFail) check(client_.failed());
    }

    // An authentic frame: taken in when it answers a request the component has and that is
    // not answered yet; the end of the session otherwise.
    void expectAnswer(const std::string& payload) {
        Json message;
        Response response;
        std::string error;
        const bool isAnswer = parsePayload(payload.data(), payload.size(), message, error) &&
                              parseResponse(message, response, error);
        Model::Entry* e = isAnswer ? model_.entry(response.id) : nullptr;
        if (e == nullptr || !e->received || e->answered || e->done) {
            check(client_.failed());
            return;
        }
        check(!client_.failed());
        ++model_.takenIn;
        if (e->abandoned) {
            e->done = true;
        } else {
            e->answered = true;
            e->response = std::move(response);
        }
    }

    void abandon(uint32_t pick) {
        const uint32_t id = pick % (model_.entries.size() + 2);
        const bool wasAnswered = client_.answered(id);
        client_.abandon(id);
        Model::Entry* e = model_.entry(id);
        if (e == nullptr || e->done) return;
        if (wasAnswered) {
            e->done = true;
        } else {
            e->abandoned = true;
        }
    }

    void takeAnswers() {
        for (uint32_t id = 1; id <= model_.entries.size(); ++id) {
            if (!client_.answered(id)) continue;
            Model::Entry& e = model_.entries[id - 1];
            const Response response = client_.take(id);
            check(response.id == id && e.received && !e.done);
            if (keyed_) {
                check(response.ok == e.response.ok && response.result == e.response.result &&
                      response.error == e.response.error);
            }
            e.done = true;
        }
    }

    // The requests inside message 1: the leading run of read-only ones, in order of their ids.
    void receiveFirstFlight(const std::string& flight) {
        FrameDecoder decoder;
        decoder.feed(flight.data(), flight.size());
        Json message;
        std::string error;
        while (decoder.next(message) == FrameDecoder::Status::kMessage) {
            Request request;
            check(parseRequest(message, request, error) && isReadOnlyOperation(request.op));
            Model::Entry* e = model_.entry(request.id);
            check(request.id == model_.received + 1 && e != nullptr && request.op == e->op);
            e->received = true;
            model_.received = request.id;
        }
        check(!decoder.failed() && !decoder.midFrame());
        check(model_.received == client_.firstFlight());
        // The run ends only where the next request is not read-only.
        if (model_.received < model_.entries.size() &&
            model_.received < ClientSession::kMaxOutstanding &&
            flight.size() + 200 < kMaxFirstFlightBytes) {
            check(!isReadOnlyOperation(model_.entries[model_.received].op));
        }
    }

    // What the client sent since the last step, as the component receives it: requests in
    // order of their ids, sealed with a key; nothing once the session failed.
    void receive() {
        std::string bytes;
        client_.takeOutput(bytes);
        if (client_.failed()) check(bytes.empty());
        fromClient_.feed(bytes.data(), bytes.size());
        std::string payload, error;
        while (fromClient_.nextPayload(payload) == FrameDecoder::Status::kMessage) {
            check(channel_.open(payload));
            Json message;
            Request request;
            check(parsePayload(payload.data(), payload.size(), message, error));
            check(parseRequest(message, request, error));
            Model::Entry* e = model_.entry(request.id);
            check(request.id == model_.received + 1 && e != nullptr && request.op == e->op);
            e->received = true;
            model_.received = request.id;
        }
        check(!fromClient_.failed() && !fromClient_.midFrame());
    }

    void checkModel() {
        check(client_.outstanding() <= ClientSession::kMaxOutstanding);
        for (uint32_t id = 1; id <= model_.entries.size(); ++id) {
            const Model::Entry& e = model_.entries[id - 1];
            if (client_.answered(id)) check(e.received && !e.done);
            if (keyed_) check(client_.answered(id) == (e.answered && !e.done));
        }
        // A failure discards the output: requests released into it count as sent on the
        // client's side, but the component never had them.
        if (keyed_ && !client_.failed())
            check(client_.outstanding() == model_.received - model_.takenIn);
    }

    const bool keyed_;
    ClientSession client_;
    PieceFeeder feeder_;
    FrameDecoder fromClient_;
    SecureChannel channel_;  // the component's keys; none without a key
    FuzzWire wire_;
    Model model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzScript script(data, size);
    Harness harness((script.settings() & 1) != 0, script.settings() >> 4);
    harness.start(script.settings() >> 1 & 7);
    FuzzScript::Step step;
    while (script.next(step)) harness.step(step);
    harness.finish();
    return 0;
}
