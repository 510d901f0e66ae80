// Test helper: a scripted stand-in for a component's management port, built on the codec, so
// that client tests can make the component misbehave in exactly one way at a time.
#pragma once

#include <cstdint>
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
    // `waitMs`.
    Json receive(int waitMs = 5000);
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
};

// Handshake steps for scripts. Each returns false (after recording nothing) when the client
// did not follow the protocol.
// Answers hello with welcome, no authentication.
bool welcome(FakePeer& peer);
// Runs the keyed handshake with `key` and secures the peer's channel; `sent` receives the
// welcome, for replay tests. A hello without a handshake or with another key is refused with
// the component's texts.
bool authenticate(FakePeer& peer, const std::string& key, Json* sent = nullptr);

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
