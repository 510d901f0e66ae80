// Shared by the fuzz targets of the secure channel's two ends (the component's session and the
// client's): the input read as a script of steps, and the frames each step puts on the wire,
// sealed by the honest peer or altered, dropped, replayed, reordered, cut or injected on the
// way. The wire keeps track of what the receiver may still accept, so that the targets can
// check that nothing which failed authentication is ever acted on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlwire/codec.h"
#include "zlwire/handshake.h"
#include "zlwire/noise.h"

namespace com {
namespace zelto {
namespace management {

// The input: one byte of settings, then steps of an action byte (the kind of step in its low
// four bits, the bits an alteration flips in its high four), a position byte (which byte a step
// alters, how much it cuts), a length byte and that many bytes (fewer where the input ends).
class FuzzScript {
  public:
    struct Step {
        uint8_t action = 0;
        uint8_t position = 0;
        std::string bytes;
    };

    FuzzScript(const uint8_t* data, std::size_t size) : data_(data), size_(size) {
        if (size_ > 0) settings_ = data_[at_++];
    }

    uint8_t settings() const { return settings_; }

    bool next(Step& step) {
        if (at_ >= size_) return false;
        step.action = data_[at_++];
        step.position = at_ < size_ ? data_[at_++] : 0;
        std::size_t length = at_ < size_ ? data_[at_++] : 0;
        if (length > size_ - at_) length = size_ - at_;
        step.bytes.assign(reinterpret_cast<const char*>(data_ + at_), length);
        at_ += length;
        return true;
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    uint8_t settings_ = 0;
};

// The honest peer's ephemeral key pair: the same in every run, so that its half of the
// handshake does not vary (the side under test draws its own).
inline const noise::KeyPair& fuzzEphemeral() {
    static const noise::KeyPair pair = [] {
        noise::Key privateKey;
        for (std::size_t i = 0; i < privateKey.size(); ++i)
            privateKey[i] = static_cast<uint8_t>(0x40 + i);
        return noise::KeyPair::fromPrivateKey(privateKey);
    }();
    return pair;
}

// The frame of `payload`, any bytes, before it is sealed.
inline std::string plainFrame(const std::string& payload) {
    std::string frame;
    const auto size = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift & 0xff);
    frame += payload;
    return frame;
}

// Hands the bytes to `sink` in pieces whose sizes vary from call to call, so that frame
// boundaries fall everywhere in the receiver's reads.
class PieceFeeder {
  public:
    explicit PieceFeeder(std::size_t first) : piece_(first % 17 + 1) {}

    template <typename Sink>
    void feed(const std::string& bytes, Sink sink) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t take = piece_ < bytes.size() - at ? piece_ : bytes.size() - at;
            sink(bytes.data() + at, take);
            at += take;
            piece_ = piece_ * 5 % 23 + 1;
        }
    }

  private:
    std::size_t piece_;
};

// The honest peer's frames and what happens to them on the way.
class FuzzWire {
  public:
    enum class Action {
        kSeal,      // the honest peer's frame, delivered as it was sealed
        kAlter,     // a sealed frame with one byte changed
        kDrop,      // a sealed frame that never arrives
        kReplay,    // the last frame delivered as it was sealed, once more
        kReorder,   // two sealed frames, the second delivered first
        kTruncate,  // a sealed frame cut short
        kPlain,     // a frame that was never sealed
        kRaw,       // bytes with no framing at all
        kCount
    };

    // What one step puts on the wire.
    struct Delivery {
        std::string bytes;
        // The bytes are exactly the honest peer's next sealed frame, the wire intact before.
        bool honest = false;
        // The bytes hold only whole frames, on a wire whose frame boundaries are intact, and at
        // least one of them cannot authenticate (altered, injected, replayed, out of order or
        // behind a lost one): the receiver must have given up once it has them.
        bool mustFail = false;
    };

    FuzzWire() = default;
    explicit FuzzWire(const SecureChannel& channel) : channel_(channel) {}

    // True once a frame was lost, altered or injected: no later frame may authenticate.
    bool broken() const { return broken_; }
    // False once bytes arrived that move the receiver's frame boundaries.
    bool aligned() const { return aligned_; }

    // The honest peer seals `payload` (its first half and its second for kReorder); the step
    // delivers it as `action` says. `position` picks the byte kAlter changes and how many bytes
    // kTruncate cuts; kAlter flips the bits of `mask` (made nonzero).
    Delivery deliver(Action action, const std::string& payload, std::size_t position,
                     uint8_t mask) {
        Delivery d;
        switch (action) {
            case Action::kSeal:
                d.bytes = seal(payload);
                lastSealed_ = d.bytes;
                d.honest = !broken_ && aligned_;
                d.mustFail = broken_ && aligned_;
                break;
            case Action::kAlter: {
                d.bytes = seal(payload);
                const std::size_t at = position % d.bytes.size();
                d.bytes[at] = static_cast<char>(d.bytes[at] ^ (mask | 1));
                if (at < kFrameHeaderBytes) aligned_ = false;
                breakWire(d);
                break;
            }
            case Action::kDrop:
                seal(payload);
                broken_ = true;
                break;
            case Action::kReplay:
                d.bytes = lastSealed_.empty() ? plainFrame(payload) : lastSealed_;
                breakWire(d);
                break;
            case Action::kReorder: {
                const std::size_t half = payload.size() / 2;
                const std::string first = seal(payload.substr(0, half));
                d.bytes = seal(payload.substr(half)) + first;
                breakWire(d);
                break;
            }
            case Action::kTruncate: {
                d.bytes = seal(payload);
                d.bytes.resize(d.bytes.size() - (position % d.bytes.size() + 1));
                broken_ = true;
                aligned_ = false;
                break;
            }
            case Action::kPlain:
                d.bytes = plainFrame(payload);
                breakWire(d);
                break;
            case Action::kRaw:
            case Action::kCount:
                d.bytes = payload;
                if (!d.bytes.empty()) {
                    broken_ = true;
                    aligned_ = false;
                }
                break;
        }
        return d;
    }

  private:
    std::string seal(const std::string& payload) {
        std::string frame = plainFrame(payload);
        if (!channel_.seal(frame, 0)) std::abort();
        return frame;
    }
    // An inauthentic frame: whole where the wire's boundaries still hold.
    void breakWire(Delivery& d) {
        broken_ = true;
        d.mustFail = aligned_;
    }

    SecureChannel channel_;
    std::string lastSealed_;  // the last frame delivered as it was sealed
    bool broken_ = false;
    bool aligned_ = true;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
