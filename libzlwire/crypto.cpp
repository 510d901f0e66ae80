#include "zlwire/crypto.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace com {
namespace zelto {
namespace management {

Digest sha256(const void* data, std::size_t size) {
    Digest digest;
    crypto_hash_sha256(digest.data(), static_cast<const unsigned char*>(data), size);
    return digest;
}

Digest sha256(const std::string& data) {
    return sha256(data.data(), data.size());
}

// The time taken does not tell where the first difference lies, unlike memcmp. Both buffers must
// hold `size` bytes.
bool constantTimeEqual(const void* a, const void* b, std::size_t size) {
    return sodium_memcmp(a, b, size) == 0;
}

bool constantTimeEqual(const Digest& a, const Digest& b) {
    return constantTimeEqual(a.data(), b.data(), a.size());
}

void randomBytes(void* out, std::size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        // The kernel may return fewer bytes than asked for, so the loop goes on from where it
        // stopped.
        const ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
            // A signal interrupted the call before any bytes were delivered; asking again is
            // enough.
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot read random bytes from the kernel: ") +
                                     std::strerror(errno));
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::string toHex(const void* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // The high half comes first: 0xab gives a, then b.
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0xf];
    }
    return out;
}

namespace {

// Each byte's value as a hex digit, 0xff for any other byte. A handshake's message 1 travels as
// hundreds of hex digits, random ones: a table costs no branch a digit, where the comparisons of
// each range were mispredicted about once a byte.
struct HexDigits {
    uint8_t value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c) value[c] = 0xff;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
    }
};
constexpr HexDigits kHexDigits;

}  // namespace

bool fromHex(const char* text, std::size_t textSize, void* out, std::size_t size) {
    if (textSize != size * 2) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    auto* p = static_cast<uint8_t*>(out);
    // Any byte that is no digit has its high bit set in the table: one test at the end.
    unsigned bad = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned high = kHexDigits.value[in[2 * i]];
        const unsigned low = kHexDigits.value[in[2 * i + 1]];
        bad |= high | low;
        p[i] = static_cast<uint8_t>(high << 4 | (low & 0x0f));
    }
    return (bad & 0x80) == 0;
}

bool fromHex(const std::string& text, void* out, std::size_t size) {
    return fromHex(text.data(), text.size(), out, size);
}

}  // namespace management
}  // namespace zelto
}  // namespace com
