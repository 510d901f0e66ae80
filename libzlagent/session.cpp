#include "libzlagent/session.h"

#include <sodium.h>

#include "zlwire/flat_message.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

Session::Session(const std::string& key) : keyed_(!key.empty()) {
    if (keyed_) psk_ = channelKey(key);
    // Until the handshake is complete the peer needs only one small message; the full frame
    // size opens with it (see feed).
    decoder_.setMaxFrameBytes(kMaxHandshakeFrameBytes);
}

Session::~Session() {
    sodium_memzero(psk_.data(), psk_.size());
}

void Session::feed(const void* data, std::size_t size, std::string& out) {
    if (state_ == State::kClosing) return;
    if (takeLoneRequest(static_cast<const char*>(data), size)) return;
    decoder_.feed(data, size);
    // Hellos and requests in their usual flat shape are read from their bytes directly
    // (flat_message.h); anything else is parsed in full.
    std::string& payload = payload_;  // its buffer goes back to the decoder for the next frame
    for (;;) {
        auto status = decoder_.nextPayload(payload);
        if (status == FrameDecoder::Status::kNeedMore) {
            // A large frame's buffer is not kept for the connection's life.
            if (payload.capacity() > kKeptPayloadBytes) payload = std::string();
            return;
        }
        if (status == FrameDecoder::Status::kError) {
            fail("malformed message: " + decoder_.error(), out);
            return;
        }
        if (!channel_.open(payload)) {
            fail(
                "a frame failed authentication: it was altered, injected, replayed or reordered, "
                "or one before it was lost",
                out);
            return;
        }
        Request request;
        Hello hello;
        if (state_ == State::kReady && readFlatRequest(payload.data(), payload.size(), request)) {
            queue(std::move(request), out);
        } else if (state_ == State::kAwaitHello &&
                   readFlatHello(payload.data(), payload.size(), hello)) {
            greet(hello, out);
        } else {
            Json message;
            std::string error;
            if (!parsePayload(payload.data(), payload.size(), message, error)) {
                fail("malformed message: " + error, out);
                return;
            }
            onMessage(message, out);
        }
        if (state_ == State::kClosing) return;
        if (established())
            decoder_.setMaxFrameBytes(channel_.active() ? kMaxSealedFrameBytes : kMaxFrameBytes);
    }
}

// The usual read of an established connection without a key: one whole request frame in its
// flat shape, nothing held from earlier reads. It is read straight from the bytes, which is
// what the decoder and the loop in feed() would do with them.
bool Session::takeLoneRequest(const char* data, std::size_t size) {
    // A full queue is the full way's to report.
    if (state_ != State::kReady || channel_.active() || !decoder_.empty() ||
        requests_.size() >= kMaxQueuedRequests ||
        !isWholeFrame(data, size, decoder_.maxFrameBytes())) {
        return false;
    }
    requests_.emplace_back();
    if (!readFlatRequest(data + kFrameHeaderBytes, size - kFrameHeaderBytes, requests_.back())) {
        requests_.pop_back();
        return false;
    }
    return true;
}

bool Session::nextRequest(Request& request) {
    if (requests_.empty()) return false;
    request = std::move(requests_.front());
    requests_.pop_front();
    return true;
}

void Session::onMessage(Json& message, std::string& out) {
    switch (state_) {
        case State::kAwaitHello:
            onHello(message, out);
            break;
        case State::kReady:
            onRequest(message, out);
            break;
        case State::kClosing:
            break;
    }
}

void Session::onHello(const Json& message, std::string& out) {
    Hello hello;
    std::string error;
    if (!parseHello(message, hello, error)) return fail("expected hello: " + error, out);
    greet(hello, out);
}

void Session::greet(const Hello& hello, std::string& out) {
    const uint32_t version = chooseVersion(hello.versions);
    if (version == 0)
        return fail("no common protocol version: the component speaks version " +
                        std::to_string(kProtocolVersion),
                    out);
    Welcome welcome{version, false, std::string()};
    if (keyed_) {
        if (hello.noise.empty())
            return fail(std::string(kKeyRequiredText) +
                            ": this component accepts only clients that hold its management key",
                        out);
        noise::Handshake handshake(noise::Handshake::Role::kResponder, psk_,
                                   handshakePrologue(hello.versions), noise::KeyPair::generate());
        std::string payload;
        if (!handshake.readMessage(hello.noise, payload) || !payload.empty())
            return fail(std::string(kKeyRefusedText) + ": wrong key", out);
        if (!handshake.writeMessage(versionPayload(version), welcome.noise))
            return fail(std::string(kKeyRefusedText) + ": wrong key", out);
        welcome.authenticated = true;
        appendFrame(out, makeWelcome(welcome));
        channel_ = SecureChannel(handshake.transportKeys());
    } else {
        // A client that offers a handshake to a component without a key gets a welcome without
        // one and refuses it itself: it cannot tell such a component from an impostor.
        appendWelcomeFrame(out, welcome);
    }
    state_ = State::kReady;
}

void Session::onRequest(Json& message, std::string& out) {
    Request request;
    std::string error;
    // The message is used up: its arguments move into the request instead of being copied.
    if (!parseRequest(std::move(message), request, error))
        return fail("bad request: " + error, out);
    queue(std::move(request), out);
}

void Session::queue(Request request, std::string& out) {
    if (requests_.size() >= kMaxQueuedRequests)
        return fail("too many requests sent without waiting for the answers", out);
    requests_.push_back(std::move(request));
}

void Session::fail(const std::string& why, std::string& out) {
    failure_ = why;
    state_ = State::kClosing;
    farewellDue_ = true;
    // Requests that came before the fault are answered first.
    if (requests_.empty()) appendFarewell(out);
}

void Session::appendFarewell(std::string& out) {
    if (!farewellDue_ || !requests_.empty()) return;
    farewellDue_ = false;
    appendError(failure_, out);
}

void Session::appendError(const std::string& text, std::string& out) {
    const std::size_t start = out.size();
    appendFrame(out, makeError(text));
    if (!channel_.seal(out, start)) out.resize(start);
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
