#include "session.h"

#include "zlwire/flat_message.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

Session::Session(const std::string& key) : key_(key) {
    // Until the handshake is complete the peer needs only a few small messages; the full frame
    // size opens with it (see feed).
    decoder_.setMaxFrameBytes(kMaxHandshakeFrameBytes);
}

void Session::feed(const void* data, std::size_t size, std::string& out) {
    if (state_ == State::kClosing) return;
    decoder_.feed(data, size);
    // Hellos and requests in their usual flat shape are read from their bytes directly
    // (flat_message.h); anything else is parsed in full.
    std::string payload;
    for (;;) {
        auto status = decoder_.nextPayload(payload);
        if (status == FrameDecoder::Status::kNeedMore) return;
        if (status == FrameDecoder::Status::kError) {
            fail("malformed message: " + decoder_.error(), out);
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
        if (established()) decoder_.setMaxFrameBytes(kMaxFrameBytes);
    }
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
        case State::kAwaitAuth:
            onAuth(message, out);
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
    version_ = chooseVersion(hello.versions);
    if (version_ == 0)
        return fail("no common protocol version: the component speaks version " +
                        std::to_string(kProtocolVersion),
                    out);
    clientNonce_ = hello.nonce;
    if (key_.empty()) {
        appendWelcomeFrame(out, Welcome{version_, false});
        state_ = State::kReady;
        return;
    }
    randomBytes(serverNonce_.data(), serverNonce_.size());
    Challenge challenge;
    challenge.version = version_;
    challenge.nonce = serverNonce_;
    challenge.proof = serverProof(key_, clientNonce_, serverNonce_);
    appendFrame(out, makeChallenge(challenge));
    state_ = State::kAwaitAuth;
}

void Session::onAuth(const Json& message, std::string& out) {
    Auth auth;
    std::string error;
    if (!parseAuth(message, auth, error))
        return fail(
            "authentication required: the component expects the client's proof (" + error + ")",
            out);
    Proof expected = clientProof(key_, serverNonce_, clientNonce_);
    if (!constantTimeEqual(expected, auth.proof))
        return fail("authentication failed: wrong key", out);
    appendWelcomeFrame(out, Welcome{version_, true});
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
    appendFrame(out, makeError(why));
    state_ = State::kClosing;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
