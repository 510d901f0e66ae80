/*
 * Builds the bytes both sides feed into the handshake, namely the prologue and the version
 * payload, and then seals and opens frame payloads with the keys that result. An inactive channel
 * leaves data as it is and reports success. Sending and receiving use separate cipher states that
 * advance per frame, so frames must be opened in the order they were sealed.
 */
#include "zlwire/handshake.h"

#include "zlwire/crypto.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

namespace {

void appendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
}

}  // namespace

std::string handshakePrologue(const std::vector<uint32_t>& versions) {
    std::string prologue(kProtocolName);
    for (uint32_t v : versions) appendBigEndian(prologue, v);
    return prologue;
}

std::string versionPayload(uint32_t version) {
    std::string payload;
    appendBigEndian(payload, version);
    return payload;
}

bool readVersionPayload(const std::string& payload, uint32_t& version) {
    if (payload.size() != 4) return false;
    version = 0;
    for (unsigned char c : payload) version = version << 8 | c;
    return true;
}

// The frame at start must be the last one in out, since everything behind its header is sealed. On
// failure that frame is cut off and earlier ones stay.
bool SecureChannel::seal(std::string& out, std::size_t start) {
    if (!active_) return true;
    const std::size_t payloadStart = start + kFrameHeaderBytes;
    const std::size_t size = out.size() - payloadStart;
    out.append(noise::kTagBytes, '\0');
    auto* data = reinterpret_cast<uint8_t*>(&out[payloadStart]);
    if (!keys_.send.encrypt(nullptr, 0, data, size)) {
        out.resize(start);
        return false;
    }
    // The header must count the tag as well: 56 plain bytes with a tag of 16 give 72, hex 48.
    const auto sealed = static_cast<uint32_t>(size + noise::kTagBytes);
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i)
        out[start + i] = static_cast<char>(sealed >> (24 - 8 * i) & 0xff);
    return true;
}

bool SecureChannel::open(std::string& payload) {
    if (!active_) return true;
    if (payload.size() < noise::kTagBytes) return false;
    if (!keys_.receive.decrypt(nullptr, 0, reinterpret_cast<uint8_t*>(&payload[0]), payload.size()))
        return false;
    payload.resize(payload.size() - noise::kTagBytes);
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
