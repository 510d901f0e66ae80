// The component side of one management connection as pure code over bytes: framing, the
// handshake with version choice and authentication, and the requests that follow. The agent
// feeds it what the socket delivered and sends what it produces; no socket in sight, so every
// handshake path is tested without a network.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/messages.h"
#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace agent {

class Session {
  public:
    enum class State { kAwaitHello, kReady, kClosing };

    // Requests a client may queue ahead of their answers; a client that sends more without
    // reading is broken or hostile, and holding more would let it grow our memory. Enough for
    // every action of one probectl run, so that a whole run travels in one round trip.
    static constexpr std::size_t kMaxQueuedRequests = 32;

    // `key` empty: no key, frames stay plain. Otherwise the handshake must prove the key and
    // every frame after it is sealed.
    explicit Session(const std::string& key);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes bytes from the peer; appends the frames to send (handshake answers, errors) to
    // `out`. After a fault the session is kClosing and ignores further input. Requests that
    // came before the fault stay queued and are answered first: the error frame then waits
    // for appendFarewell.
    void feed(const void* data, std::size_t size, std::string& out);
    // Once the requests queued before a fault are answered: appends the error frame that ends
    // the connection, if it is still due. Does nothing otherwise.
    void appendFarewell(std::string& out);
    // Seals the frame at `start` of `out`, which the caller wrote (an answer): nothing without
    // a key. False when the frame cannot be sent (nonces used up).
    bool seal(std::string& out, std::size_t start) { return channel_.seal(out, start); }
    // Appends an error frame, sealed where frames are, for a connection the caller ends.
    void appendError(const std::string& text, std::string& out);

    // The next request received after the handshake, in order of arrival.
    bool nextRequest(management::Request& request);
    // The next request, left in the queue until dropRequest(); null when there is none.
    const management::Request* peekRequest() const {
        return requests_.empty() ? nullptr : &requests_.front();
    }
    void dropRequest() { requests_.pop_front(); }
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
    // Answers a hello that was read: welcome, or the refusal of its versions or of its key.
    void greet(const management::Hello& hello, std::string& out);
    void onRequest(management::Json& message, std::string& out);
    // Takes `size` bytes that are exactly one request the quick way; false (nothing taken)
    // for anything else.
    bool takeLoneRequest(const char* data, std::size_t size);
    void queue(management::Request request, std::string& out);
    void fail(const std::string& why, std::string& out);

    bool keyed_;
    management::noise::Key psk_{};
    State state_ = State::kAwaitHello;
    management::FrameDecoder decoder_;
    management::SecureChannel channel_;
    std::deque<management::Request> requests_;
    // The last message read: its buffer takes the next frame, so that a request costs no
    // allocation. One larger than this is let go.
    static constexpr std::size_t kKeptPayloadBytes = 64 * 1024;
    std::string payload_;
    std::string failure_;
    bool farewellDue_ = false;
};

}  // namespace agent
}  // namespace zelto
}  // namespace com
