// Test helper: a scripted stand-in for a component's management port, built on the codec, so
// that client tests can make the component misbehave in exactly one way at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

// One accepted connection, as the script sees it. Every wait is bounded (5 s).
class FakePeer {
  public:
    explicit FakePeer(int fd) : fd_(fd) {}
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // The next message; null when the client closed the connection or sent nothing within
    // `waitMs`. The requests of a hello's first flight come first, as a component queues them
    // right behind its welcome.
    Json receive(int waitMs = 5000);
    // Requests that came inside the hello's handshake message, in order; receive() hands them
    // out before anything read later.
    void queueFirstFlight(std::vector<Json> requests);
    const std::vector<Json>& firstFlight() const { return firstFlight_; }
    void send(const Json& message);
    void sendRaw(const std::string& bytes);
    // `payload` (a message's JSON text, as it is) in a frame, sealed once the channel is
    // secured: for messages a test writes byte by byte.
    void sendPayload(const std::string& payload);
    // The frame of `message` as send() would write it: sealed once the channel is secured
    // (each call uses the next nonce). Tests alter, replay, reorder or drop such frames.
    std::string frame(const Json& message);
    // From now on frames are sealed and opened with `channel`.
    void secure(const SecureChannel& channel) { channel_ = channel; }
    void close();
    // Waits until the client closes its end; true when it did within the time limit.
    bool waitForClose();

  private:
    int fd_;
    FrameDecoder decoder_;
    SecureChannel channel_;
    std::vector<Json> firstFlight_;
    std::deque<Json> queued_;
};

// Handshake steps for scripts. Each returns false (after recording nothing) when the client
// did not follow the protocol.
// Answers hello with welcome, no authentication.
bool welcome(FakePeer& peer);
// The component's refusals, as a keyed component words them.
extern const char kFakeKeyRequired[];
extern const char kFakeOtherKey[];
// Runs the IK handshake as the component holding `component` and secures the peer's channel;
// the first flight's requests are queued for receive(). `sent` receives the welcome, for replay
// tests. `accepted`: the one client key let in (null: any). A hello without a handshake, or
// made for another key, is refused with the component's texts and its public key, as a keyed
// component refuses them; so is a first flight with a request that changes state.
// `version`: the version the fake welcomes with (a component of an earlier version).
bool authenticate(FakePeer& peer, const noise::KeyPair& component, Json* sent = nullptr,
                  const noise::Key* accepted = nullptr, uint32_t version = kProtocolVersion);

class FakeComponent {
  public:
    using Script = std::function<void(FakePeer&)>;

    // Listens on `address` (an IPv4 or IPv6 literal) at a free port and serves up to
    // `connections` connections one after another, each by `script`.
    explicit FakeComponent(Script script, const std::string& address = "127.0.0.1",
                           int connections = 1);
    ~FakeComponent();
    FakeComponent(const FakeComponent&) = delete;
    FakeComponent& operator=(const FakeComponent&) = delete;

    uint16_t port() const { return port_; }
    // False when the address cannot be listened on here (e.g. no IPv6).
    bool listening() const { return listener_ >= 0; }

  private:
    void serve(int connections);

    Script script_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
