// Framing of the management protocol: each message is a 4-byte big-endian length followed by
// that many bytes of UTF-8 JSON holding one object. Pure code over bytes, shared by the client
// and the component side; no socket in sight, so it is tested and fuzzed without a network.
//
// The messages themselves (hello, challenge, request, ...) are built and read by messages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace com {
namespace zelto {
namespace management {

using Json = nlohmann::json;

// Bytes of the length prefix.
constexpr uint32_t kFrameHeaderBytes = 4;

// The payload length a frame's header announces.
inline uint32_t frameLength(const unsigned char* header) {
    return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
           uint32_t{header[3]};
}

// True when `size` bytes at `data` are exactly one frame with a payload of 1 to `limit` bytes,
// whose payload then starts at data + kFrameHeaderBytes and has `size - kFrameHeaderBytes`
// bytes: for readers that take a whole frame from one read without a decoder.
inline bool isWholeFrame(const char* data, std::size_t size, uint32_t limit) {
    if (size <= kFrameHeaderBytes) return false;
    const uint32_t length = frameLength(reinterpret_cast<const unsigned char*>(data));
    return length == size - kFrameHeaderBytes && length <= limit;
}
// The largest payload either side accepts or sends. A peer can make us allocate at most this
// much per frame; a length above it is refused before any byte of the body is stored.
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;
// The largest payload of a sealed frame (handshake.h): a message of kMaxFrameBytes and the
// 16-byte tag that authenticates it.
constexpr uint32_t kMaxSealedFrameBytes = kMaxFrameBytes + 16;
// The largest payload a component accepts before the handshake is complete. A hello takes a
// few hundred bytes, up to 16 KiB with a first flight of requests in its handshake message; a
// peer that has not shown it may use the port gets no more than this of our memory and of the
// parser's time per frame (16 KiB for each of the slots kept for handshakes).
constexpr uint32_t kMaxHandshakeFrameBytes = 16 * 1024;
// The deepest nesting of arrays and objects accepted. Our messages need 5 levels; the margin
// leaves room for later versions while keeping a hostile peer's cost linear and small.
constexpr int kMaxDepth = 32;
// The most values (the message itself, every element of an array and every member of an
// object) a client takes in one message from a component. A parsed value costs up to 160
// bytes, against 3 bytes of text for the smallest ("{},"): without a bound, one frame of empty
// objects would cost the client 35 times its size. 32,768 values keep the tree of any message
// near 5 MiB, and what the caller builds from an answer (records, a report) at most as much
// again; an answer of 2,000 connections or 10,000 info entries still fits.
constexpr std::size_t kMaxAnswerValues = 32768;

// Appends the frame of `message` (an object) to `out`. Texts that are not valid UTF-8 have
// their bad bytes replaced by U+FFFD so that the peer can always parse the frame. Returns false
// (and leaves `out` unchanged) when the payload would exceed kMaxFrameBytes.
bool appendFrame(std::string& out, const Json& message);

// Writing a frame in place: beginFrame() appends room for the header and returns where the
// frame starts; the caller appends the payload; endFrame() fills in the header. When the
// payload exceeds kMaxFrameBytes, endFrame() removes the whole frame again and returns false.
std::size_t beginFrame(std::string& out);
bool endFrame(std::string& out, std::size_t start);

// The frame of `message`, or an empty string when it would exceed kMaxFrameBytes.
std::string encodeFrame(const Json& message);

// Reads frames from a byte stream fed in pieces of any size.
//
//   decoder.feed(buf, n);
//   Json message;
//   while (decoder.next(message) == FrameDecoder::Status::kMessage) { ... }
//   if (decoder.failed()) { ... decoder.error() ... }
//
// Errors are sticky: once the stream is found broken, feed() ignores its input and next()
// reports kError until the decoder is destroyed; the connection must then be closed. Frames
// that were whole before the fault are handed out first, in order.
class FrameDecoder {
  public:
    enum class Status { kNeedMore, kMessage, kError };

    // Takes in bytes. Checks each length prefix as soon as it is complete, so an oversized or
    // empty frame is refused before its body is buffered. Call next() until kNeedMore after
    // each feed so that complete frames do not pile up.
    void feed(const void* data, std::size_t size);
    // The largest payload accepted from now on, at most kMaxSealedFrameBytes; kMaxFrameBytes by
    // default. A frame
    // is checked against the limit in force when its length prefix is complete and again when
    // it is handed out, so a limit changed after one message holds for the frames that arrived
    // behind it in the same piece; no more than one piece is buffered of a frame refused so.
    void setMaxFrameBytes(uint32_t limit);
    uint32_t maxFrameBytes() const { return limit_; }
    // The next complete message, parsed and checked (JSON object, nesting within kMaxDepth).
    Status next(Json& message);
    // The next complete payload as it came, unparsed (kError only for a broken frame): for
    // readers that try a quicker path first and fall back to parsePayload.
    Status nextPayload(std::string& payload);
    // Marks the stream broken, as next() does, for a payload that its reader found no message.
    void reject(std::string text) { fail(std::move(text)); }

    bool failed() const { return !error_.empty(); }
    // A short text saying what was wrong with the stream; empty while it is sound.
    const std::string& error() const { return error_; }
    // True when a frame has begun but is not complete: the peer stopped mid-message.
    bool midFrame() const { return headerHave_ > 0; }
    // True when nothing is held: no part of a frame, no frame not yet handed out, no fault.
    bool empty() const {
        return headerHave_ == 0 && ready_.empty() && pending_.empty() && error_.empty();
    }

  private:
    void fail(std::string text);
    // Fails the stream when a payload of `size` bytes exceeds `limit`; returns false then.
    bool checkSize(uint32_t size, uint32_t limit);
    static std::string sizeError(uint32_t size, uint32_t limit);
    // A fault found while feeding: reported once the whole frames before it are handed out.
    void stop(std::string text);

    uint32_t limit_ = kMaxFrameBytes;
    unsigned char header_[kFrameHeaderBytes] = {};
    uint32_t headerHave_ = 0;        // bytes of the current frame's prefix received (0..4)
    uint32_t bodySize_ = 0;          // payload length of the current frame once its prefix is whole
    std::string body_;               // payload received so far
    std::deque<std::string> ready_;  // complete payloads not yet handed out
    std::string pending_;            // a fault behind them (stop)
    // The length of an oversized frame behind them: its text names the limit in force when its
    // turn comes, whatever pieces the bytes came in.
    uint32_t pendingOversize_ = 0;
    // A buffer returned by the caller, for the next frame's body. Only small ones are kept: a
    // peer's one large frame must not stay allocated for the connection's life.
    static constexpr std::size_t kRecycledBufferBytes = 64 * 1024;
    std::string spare_;
    std::string error_;
};

// Parses one payload as a message: a JSON object nesting at most kMaxDepth deep. On failure
// returns false and sets `error` to a short text. Used by FrameDecoder; exposed for tests.
bool parsePayload(const char* data, std::size_t size, Json& message, std::string& error);
// The same, refusing a message of more than `maxValues` values (kMaxAnswerValues for what a
// client reads) before any of its tree is built.
bool parsePayload(const char* data, std::size_t size, std::size_t maxValues, Json& message,
                  std::string& error);

}  // namespace management
}  // namespace zelto
}  // namespace com
