// A bare management client for the agent's tests: blocking socket, bounded waits, and access
// to the raw byte stream so that tests can also send what no well-behaved client would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {
namespace testing {

class RawClient {
  public:
    // Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit RawClient(uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The client's own port, as the component's audit lines name it.
    uint16_t localPort() const;
    void sendBytes(const std::string& bytes);
    // Ends the sending direction (shutdown SHUT_WR): the agent sees the end of the stream.
    void shutdownWrite();
    // Sealed once a keyed handshake completed.
    void send(const management::Json& message) { sendBytes(frame(message)); }
    // The frame send() would write for `message` (sealing uses up a nonce).
    std::string frame(const management::Json& message);

    enum class Got { kMessage, kClosed, kTimeout, kBroken };
    // The next message from the agent, waiting at most timeoutMs.
    Got receive(management::Json& message, int timeoutMs = 5000);
    // The bytes of one read, once some have come within timeoutMs (empty otherwise): what the
    // agent sent in one write, where it sent little.
    std::string readOnce(int timeoutMs = 5000);
    // True when the agent closed the connection within timeoutMs (messages before are skipped).
    bool closedWithin(int timeoutMs);
    // True when receive() saw the connection reset rather than ended (kClosed either way): the
    // agent closed it over unread input, and whatever the client had not read yet was lost.
    bool wasReset() const { return reset_; }

    // The handshake without a key. Returns the welcome's "auth", or "error: <text>" when
    // refused, or "closed"/"timeout".
    std::string handshake();
    // The keyed handshake as the initiator of Noise IK: this client's key pair, the component
    // key it expects, and the first flight (request frames, as firstFlight() makes them) inside
    // message 1. Returns as handshake(); "noise-ik" once message 2 proved the component. The
    // first flight's answers then come through receive(), sealed.
    std::string handshake(const management::noise::KeyPair& clientKey,
                          const management::noise::Key& componentKey,
                          const std::string& firstFlight = "");
    // The same keyed handshake with the hello made before connecting and sent right behind the
    // connect, as libzlclient sends it: the key agreements do not hold the connection silent in
    // the handshake while newcomers arrive. `auth` gets what handshake() returns; the welcome is
    // waited for at most `timeoutMs`.
    static std::unique_ptr<RawClient> connectKeyed(uint16_t port,
                                                   const management::noise::KeyPair& clientKey,
                                                   const management::noise::Key& componentKey,
                                                   const std::string& firstFlight,
                                                   std::string& auth, int timeoutMs = 5000);
    // The refusal of the last handshake, when it was refused.
    management::ErrorMessage lastRefusal;
    // One request and its response; a null Json when none came.
    management::Json call(const std::string& op,
                          management::Json args = management::Json::object());

    // The hello frame of the last handshake, for replay tests.
    std::string lastHello;
    // The versions the next hello offers ([4] unless told).
    std::vector<uint32_t> versions{management::kProtocolVersion};
    // Whether a keyed handshake answers a challenge with a proof (as libzlclient does), and how
    // many it answered.
    bool answerChallenges = true;
    int challengesAnswered = 0;

  private:
    std::string finishHandshake(management::noise::Handshake* noiseHandshake, int timeoutMs = 5000);
    // What a proof needs: the key pairs of the keyed handshake under way and its message 1.
    management::noise::KeyPair clientKey_{};
    management::noise::Key componentKey_{};
    std::string message1_;

    int fd_ = -1;
    bool reset_ = false;
    uint32_t nextId_ = 1;
    management::FrameDecoder decoder_;
    management::SecureChannel channel_;
};

// The frames of `requests`, concatenated: a first flight for message 1.
std::string firstFlight(const std::vector<management::Json>& requests);

// Open descriptors and threads of this process, from /proc/self.
int countOpenDescriptors();
int countThreads();

}  // namespace testing
}  // namespace agent
}  // namespace zelto
}  // namespace com
