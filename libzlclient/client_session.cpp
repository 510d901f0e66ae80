#include "client_session.h"

#include <stdexcept>
#include <utility>

#include "zlclient.h"
#include "zlwire/flat_message.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

ClientSession::ClientSession(std::string key, std::string endpoint)
    : key_(std::move(key)), endpoint_(std::move(endpoint)) {
    Hello hello;
    for (uint32_t v = kLowestProtocolVersion; v <= kProtocolVersion; ++v) {
        hello.versions.push_back(v);
    }
    try {
        randomBytes(hello.nonce.data(), hello.nonce.size());
    } catch (const std::runtime_error& e) {
        // Every failure of the library is its own exception type.
        throw GenericComponentManagementException(e.what());
    }
    nonce_ = hello.nonce;
    appendHelloFrame(output_, hello);  // a few hundred bytes: within any limit
}

uint32_t ClientSession::send(const char* op, const Json& args) {
    const uint32_t id = nextId_;
    // Usually the request may go at once: its frame is written straight into the output.
    const bool now = backlog_.empty() && mayRelease() && outstanding_ < kMaxOutstanding;
    std::string frame;
    if (!appendRequestFrame(now ? output_ : frame, id, op, args)) {
        throw GenericComponentManagementException("the request is larger than the " +
                                                  std::to_string(kMaxFrameBytes) +
                                                  "-byte limit of a message");
    }
    if (now) {
        ++highestSent_;
        ++outstanding_;
    } else {
        backlog_.push_back(std::move(frame));
    }
    ++nextId_;
    pending_.emplace_back();
    return id;
}

void ClientSession::takeOutput(std::string& out) {
    if (out.empty()) {
        out.swap(output_);
    } else {
        out += output_;
    }
    output_.clear();
}

// Without a key requests follow the hello at once: the component answers them after its
// welcome. With a key they wait until the client's proof is on its way, so that they reach a
// component that holds the key only.
bool ClientSession::mayRelease() const {
    switch (state_) {
        case State::kAwaitGreeting:
            return key_.empty();
        case State::kAwaitWelcome:
        case State::kReady:
            return true;
        case State::kFailed:
            return false;
    }
    return false;
}

void ClientSession::release() {
    if (!mayRelease()) return;
    while (!backlog_.empty() && outstanding_ < kMaxOutstanding) {
        output_ += backlog_.front();
        backlog_.pop_front();
        ++highestSent_;
        ++outstanding_;
    }
}

void ClientSession::feed(const void* data, std::size_t size) {
    if (failed()) return;
    decoder_.feed(data, size);
    std::string& payload = payload_;  // its buffer reused from answer to answer
    while (!failed()) {
        switch (decoder_.nextPayload(payload)) {
            case FrameDecoder::Status::kNeedMore:
                return;
            case FrameDecoder::Status::kError:
                fail("bad message from the component at " + endpoint_ + ": " + decoder_.error());
                return;
            case FrameDecoder::Status::kMessage:
                onPayload(payload);
                break;
        }
    }
}

void ClientSession::closed() {
    if (!failed()) fail("the component at " + endpoint_ + " closed the connection");
}

void ClientSession::onPayload(const std::string& payload) {
    if (state_ == State::kReady) return onAnswer(payload);
    if (state_ == State::kAwaitGreeting) return onGreeting(payload);
    Json message;
    std::string error;
    if (!parsePayload(payload.data(), payload.size(), message, error)) {
        return fail("bad message from the component at " + endpoint_ + ": " + error);
    }
    onKeyedWelcome(message);
}

void ClientSession::onGreeting(const std::string& payload) {
    const std::string bad = "bad handshake from the component at " + endpoint_ + ": ";
    // The usual answer, a welcome, is read straight from its bytes; others in full.
    Welcome welcome;
    const bool quick = readFlatWelcome(payload.data(), payload.size(), welcome);
    Json message;
    std::string error;
    if (!quick && !parsePayload(payload.data(), payload.size(), message, error)) {
        return fail("bad message from the component at " + endpoint_ + ": " + error);
    }
    switch (quick ? MessageType::kWelcome : messageType(message)) {
        case MessageType::kError: {
            ErrorMessage refusal;
            if (!parseError(message, refusal, error)) return fail(bad + error);
            return fail("the component at " + endpoint_ +
                        " refused the connection: " + refusal.message);
        }
        case MessageType::kWelcome:
            if (!quick && !parseWelcome(message, welcome, error)) return fail(bad + error);
            if (welcome.version < kLowestProtocolVersion || welcome.version > kProtocolVersion) {
                return fail(bad + "it chose a version that was not offered");
            }
            if (welcome.authenticated) {
                return fail(bad + "it claims authentication without a challenge");
            }
            if (!key_.empty()) {
                return fail("the component at " + endpoint_ +
                            " does not check the management key; refusing it because "
                            "ZL_MANAGEMENT_KEY_FILE is set");
            }
            version_ = welcome.version;
            state_ = State::kReady;
            return;
        case MessageType::kChallenge:
            return onChallenge(message);
        default:
            return fail(bad + "expected a welcome, challenge or error message");
    }
}

void ClientSession::onChallenge(const Json& message) {
    const std::string bad = "bad handshake from the component at " + endpoint_ + ": ";
    Challenge challenge;
    std::string error;
    if (!parseChallenge(message, challenge, error)) return fail(bad + error);
    if (key_.empty()) {
        return fail("the component at " + endpoint_ +
                    " requires a management key: set ZL_MANAGEMENT_KEY_FILE to the file holding "
                    "it");
    }
    if (challenge.version < kLowestProtocolVersion || challenge.version > kProtocolVersion) {
        return fail(bad + "it chose a version that was not offered");
    }
    if (!constantTimeEqual(challenge.proof, serverProof(key_, nonce_, challenge.nonce))) {
        return fail("the component at " + endpoint_ +
                    " could not prove it holds the management key (the keys differ, or it is "
                    "not the component expected)");
    }
    Auth auth;
    auth.proof = clientProof(key_, challenge.nonce, nonce_);
    appendFrame(output_, makeAuth(auth));
    challengeVersion_ = challenge.version;
    state_ = State::kAwaitWelcome;
    release();  // the requests ride right behind the proof
}

void ClientSession::onKeyedWelcome(const Json& message) {
    const std::string bad = "bad handshake from the component at " + endpoint_ + ": ";
    std::string error;
    if (messageType(message) == MessageType::kError) {
        ErrorMessage refusal;
        if (!parseError(message, refusal, error)) return fail(bad + error);
        return fail("the component at " + endpoint_ +
                    " refused the management key: " + refusal.message);
    }
    Welcome welcome;
    if (!parseWelcome(message, welcome, error)) return fail(bad + error);
    if (!welcome.authenticated || welcome.version != challengeVersion_) {
        return fail(bad + "its welcome does not match its challenge");
    }
    version_ = welcome.version;
    state_ = State::kReady;
}

void ClientSession::onAnswer(const std::string& payload) {
    Response response;
    if (readFlatResponse(payload.data(), payload.size(), response))
        return accept(std::move(response));
    Json message;
    std::string error;
    if (!parsePayload(payload.data(), payload.size(), message, error)) {
        return fail("bad message from the component at " + endpoint_ + ": " + error);
    }
    if (messageType(message) == MessageType::kError) {
        ErrorMessage closing;
        if (parseError(message, closing, error)) {
            return fail("the component at " + endpoint_ +
                        " closed the connection: " + closing.message);
        }
    }
    if (!parseResponse(std::move(message), response, error)) {
        return fail("bad answer from the component at " + endpoint_ + ": " + error);
    }
    accept(std::move(response));
}

void ClientSession::accept(Response response) {
    // Every answer passes here: the fault's text is made only when there is one.
    if (response.id == 0 || response.id > highestSent_) {
        return fail("bad answer from the component at " + endpoint_ +
                    ": it answers a request that was not sent");
    }
    Pending* pending = entry(response.id);
    if (pending == nullptr || pending->done || pending->answered) {
        return fail("bad answer from the component at " + endpoint_ +
                    ": it answers a request a second time");
    }
    --outstanding_;
    if (pending->abandoned) {
        pending->done = true;
        trim();
    } else {
        pending->answered = true;
        pending->response = std::move(response);
    }
    release();
}

ClientSession::Pending* ClientSession::entry(uint32_t id) {
    if (id < firstPending_ || id - firstPending_ >= pending_.size()) return nullptr;
    return &pending_[id - firstPending_];
}

const ClientSession::Pending* ClientSession::entry(uint32_t id) const {
    if (id < firstPending_ || id - firstPending_ >= pending_.size()) return nullptr;
    return &pending_[id - firstPending_];
}

void ClientSession::trim() {
    while (!pending_.empty() && pending_.front().done) {
        pending_.pop_front();
        ++firstPending_;
    }
}

bool ClientSession::answered(uint32_t id) const {
    const Pending* pending = entry(id);
    return pending != nullptr && pending->answered && !pending->done;
}

Response ClientSession::take(uint32_t id) {
    Pending* pending = entry(id);
    Response response = std::move(pending->response);
    pending->done = true;
    trim();
    return response;
}

void ClientSession::abandon(uint32_t id) {
    Pending* pending = entry(id);
    if (pending == nullptr || pending->done) return;
    if (pending->answered) {
        pending->done = true;
        trim();
    } else {
        pending->abandoned = true;
    }
}

void ClientSession::fail(std::string text) {
    failure_ = std::move(text);
    state_ = State::kFailed;
    backlog_.clear();
    output_.clear();
}

}  // namespace management
}  // namespace zelto
}  // namespace com
