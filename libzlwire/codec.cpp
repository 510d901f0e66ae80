#include "zlwire/codec.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace com {
namespace zelto {
namespace management {

namespace {

// What a JSON text would cost as a tree: its deepest nesting of arrays and objects, and its
// values (the text itself, every element of an array and every member of an object), counted
// without building anything. The scan stops early once either passes its limit, so a hostile
// text is refused before a tree is built for it. Brackets and commas inside strings do not
// count; the scan need not validate, the parser does that. For a valid text both counts are
// exact (a key written twice counts twice); for an invalid one they bound what the parser
// builds before it gives up.
struct Shape {
    int depth = 0;
    std::size_t values = 1;
};

Shape shapeOf(const char* data, std::size_t size, int maxDepth, std::size_t maxValues) {
    Shape shape;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    bool opened = false;  // the last character outside blanks opened an array or object
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                continue;
            case ']':
            case '}':
                opened = false;
                --depth;
                continue;
            case ',':
                // Every value after the first of an array or object follows a comma.
                if (++shape.values > maxValues) return shape;
                continue;
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > shape.depth) {
                    shape.depth = depth;
                    if (depth > maxDepth) return shape;
                }
                break;
            default:
                break;
        }
        // The first value of an array or object (a key, for an object) follows its bracket.
        if (opened && ++shape.values > maxValues) return shape;
        opened = c == '[' || c == '{';
    }
    return shape;
}

}  // namespace

std::size_t beginFrame(std::string& out) {
    const std::size_t start = out.size();
    out.append(kFrameHeaderBytes, '\0');
    return start;
}

bool endFrame(std::string& out, std::size_t start) {
    const std::size_t size = out.size() - start - kFrameHeaderBytes;
    if (size > kMaxFrameBytes) {
        out.resize(start);
        return false;
    }
    out[start] = static_cast<char>((size >> 24) & 0xff);
    out[start + 1] = static_cast<char>((size >> 16) & 0xff);
    out[start + 2] = static_cast<char>((size >> 8) & 0xff);
    out[start + 3] = static_cast<char>(size & 0xff);
    return true;
}

bool appendFrame(std::string& out, const Json& message) {
    const std::size_t start = beginFrame(out);
    out += message.dump(-1, ' ', false, Json::error_handler_t::replace);
    return endFrame(out, start);
}

std::string encodeFrame(const Json& message) {
    std::string frame;
    appendFrame(frame, message);
    return frame;
}

bool parsePayload(const char* data, std::size_t size, Json& message, std::string& error) {
    return parsePayload(data, size, std::numeric_limits<std::size_t>::max(), message, error);
}

bool parsePayload(const char* data, std::size_t size, std::size_t maxValues, Json& message,
                  std::string& error) {
    const Shape shape = shapeOf(data, size, kMaxDepth, maxValues);
    if (shape.depth > kMaxDepth) {
        error = "message nests deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    if (shape.values > maxValues) {
        error = "message holds more than " + std::to_string(maxValues) + " values";
        return false;
    }
    Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        error = "message is not valid JSON";
        return false;
    }
    if (!parsed.is_object()) {
        error = "message is not a JSON object";
        return false;
    }
    message = std::move(parsed);
    return true;
}

void FrameDecoder::fail(std::string text) {
    error_ = std::move(text);
    body_.clear();
    body_.shrink_to_fit();
    spare_ = std::string();
    ready_.clear();
}

void FrameDecoder::feed(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0 && !failed() && pending_.empty()) {
        if (headerHave_ < kFrameHeaderBytes) {
            const std::size_t take = std::min<std::size_t>(size, kFrameHeaderBytes - headerHave_);
            std::copy(bytes, bytes + take, header_ + headerHave_);
            headerHave_ += static_cast<uint32_t>(take);
            bytes += take;
            size -= take;
            if (headerHave_ < kFrameHeaderBytes) return;
            bodySize_ = frameLength(header_);
            if (bodySize_ == 0) {
                stop("empty frame");
                return;
            }
            // Frames still waiting to be handed out may change the limit: until they are taken,
            // only the absolute one holds (checked again in nextPayload).
            const uint32_t limit = ready_.empty() ? limit_ : kMaxSealedFrameBytes;
            if (bodySize_ > limit) {
                if (!ready_.empty()) pendingOversize_ = bodySize_;
                stop(sizeError(bodySize_, limit));
                return;
            }
            // No reserve: memory grows with the bytes that really arrive, so a peer that
            // announces a large frame and stalls costs nothing.
            body_.clear();
        }
        const std::size_t take = std::min<std::size_t>(size, bodySize_ - body_.size());
        body_.append(reinterpret_cast<const char*>(bytes), take);
        bytes += take;
        size -= take;
        if (body_.size() == bodySize_) {
            ready_.push_back(std::move(body_));
            // The buffer the caller handed back last (nextPayload) takes the next frame: on a
            // busy connection no frame costs an allocation.
            body_ = std::move(spare_);
            spare_ = std::string();
            headerHave_ = 0;
            bodySize_ = 0;
        }
    }
}

void FrameDecoder::setMaxFrameBytes(uint32_t limit) {
    limit_ = std::min(limit, kMaxSealedFrameBytes);
}

std::string FrameDecoder::sizeError(uint32_t size, uint32_t limit) {
    return "frame of " + std::to_string(size) + " bytes exceeds the limit of " +
           std::to_string(limit) + " bytes";
}

bool FrameDecoder::checkSize(uint32_t size, uint32_t limit) {
    if (size <= limit) return true;
    fail(sizeError(size, limit));
    return false;
}

void FrameDecoder::stop(std::string text) {
    // The whole frames before the fault are still handed out, in order; the fault comes after
    // them, so that a peer's valid messages are not lost to a bad one behind them.
    if (ready_.empty())
        fail(std::move(text));
    else
        pending_ = std::move(text);
}

FrameDecoder::Status FrameDecoder::nextPayload(std::string& payload) {
    if (failed()) return Status::kError;
    if (ready_.empty()) {
        if (!pending_.empty()) {
            if (pendingOversize_ != 0) pending_ = sizeError(pendingOversize_, limit_);
            fail(std::move(pending_));
            pending_.clear();
            return Status::kError;
        }
        // A frame under way whose prefix came behind frames handed out since.
        const bool prefixWhole = headerHave_ == kFrameHeaderBytes;
        if (prefixWhole && !checkSize(bodySize_, limit_)) return Status::kError;
        return Status::kNeedMore;
    }
    if (!checkSize(static_cast<uint32_t>(ready_.front().size()), limit_)) return Status::kError;
    payload.swap(ready_.front());
    // The caller's previous buffer is kept for a frame to come, unless it is a large one's.
    if (ready_.front().capacity() <= kRecycledBufferBytes) spare_ = std::move(ready_.front());
    ready_.pop_front();
    return Status::kMessage;
}

FrameDecoder::Status FrameDecoder::next(Json& message) {
    std::string payload;
    const Status status = nextPayload(payload);
    if (status != Status::kMessage) return status;
    std::string error;
    if (!parsePayload(payload.data(), payload.size(), message, error)) {
        fail(std::move(error));
        return Status::kError;
    }
    return Status::kMessage;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
