// The management protocol's use of the Noise handshake (noise.h): the prologue that binds the
// hello's versions, message 1's payload (the first flight of read-only requests), message 2's
// payload that binds the chosen version, and the sealing of every frame that follows a keyed
// handshake.
//
//   client -> component:  hello   {"versions":[3], "noise": message 1 (requests of the first
//   flight)} component -> client:  welcome {"version":3, "auth":"noise-ik", "noise": message 2}
//   then every frame, both ways: length, ChaCha20-Poly1305(payload) and its 16-byte tag
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zlwire/codec.h"
#include "zlwire/messages.h"
#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace management {

static_assert(kMaxSealedFrameBytes == kMaxFrameBytes + noise::kTagBytes, "a sealed frame's size");

// A hello whose message 1 carries the largest first flight still fits a frame read before the
// welcome: its hex and the rest of the hello (under 200 bytes).
static_assert(2 * kMaxNoiseBytes + 200 <= kMaxHandshakeFrameBytes, "a hello's largest size");

// "zl-management" followed by each version the hello offers as 4 bytes, big-endian, in the
// hello's order. Both sides mix it into the handshake, so a hello whose versions were changed
// on the way (a downgrade) makes the handshake fail.
std::string handshakePrologue(const std::vector<uint32_t>& versions);

// The payload of the component's handshake message: the version it chose as 4 bytes,
// big-endian, so that the welcome's version is authenticated as well.
std::string versionPayload(uint32_t version);
bool readVersionPayload(const std::string& payload, uint32_t& version);

// The frames of one connection after the handshake, seen from one side. Inactive (no key):
// frames pass as they are.
class SecureChannel {
  public:
    SecureChannel() = default;
    explicit SecureChannel(const noise::TransportKeys& keys) : keys_(keys), active_(true) {}

    bool active() const { return active_; }

    // Seals the frame that starts at `start` of `out` (its header and payload, as appendFrame
    // wrote them): encrypts the payload in place, appends its tag and rewrites the length. False
    // only when this direction's nonces are used up.
    bool seal(std::string& out, std::size_t start);
    // Opens a received payload in place: afterwards it holds the message. False when it does
    // not authenticate: altered, injected, replayed, reordered, or a frame before it was lost.
    bool open(std::string& payload);

  private:
    noise::TransportKeys keys_;
    bool active_ = false;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
