// The component side of one management connection as pure code over bytes: framing, the
// handshake with version choice and authentication, and the requests that follow. The agent
// feeds it what the socket delivered and sends what it produces; no socket in sight, so every
// handshake path is tested without a network.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "zlwire/codec.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {

class Session {
  public:
    enum class State { kAwaitHello, kAwaitAuth, kReady, kClosing };

    // Requests a client may queue ahead of their answers; a client that sends more without
    // reading is broken or hostile, and holding more would let it grow our memory.
    static constexpr std::size_t kMaxQueuedRequests = 16;

    // `key` empty: no authentication. The key must outlive the session.
    explicit Session(const std::string& key);

    // Takes bytes from the peer; appends the frames to send (handshake answers, errors) to
    // `out`. After an error the session is kClosing and ignores further input.
    void feed(const void* data, std::size_t size, std::string& out);

    // The next request received after the handshake, in order of arrival.
    bool nextRequest(management::Request& request);
    std::size_t queuedRequests() const { return requests_.size(); }

    State state() const { return state_; }
    bool established() const { return state_ == State::kReady; }
    // True once the peer has shown it may use the connection: the handshake is complete, with
    // the key proved where one is required. The agent keeps most of its connection slots for
    // such peers and closes the others first when it runs short.
    bool authenticated() const { return state_ == State::kReady; }
    // True when the peer stopped part way through a frame.
    bool midFrame() const { return decoder_.midFrame(); }
    // Why the session ended; empty while it runs.
    const std::string& failure() const { return failure_; }

  private:
    void onMessage(management::Json& message, std::string& out);
    void onHello(const management::Json& message, std::string& out);
    // Answers a hello that was read: welcome, challenge or the refusal of its versions.
    void greet(const management::Hello& hello, std::string& out);
    void onAuth(const management::Json& message, std::string& out);
    void onRequest(management::Json& message, std::string& out);
    void queue(management::Request request, std::string& out);
    void fail(const std::string& why, std::string& out);

    const std::string& key_;
    State state_ = State::kAwaitHello;
    management::FrameDecoder decoder_;
    management::Nonce clientNonce_{};
    management::Nonce serverNonce_{};
    uint32_t version_ = 0;
    std::deque<management::Request> requests_;
    std::string failure_;
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
