#include "zlwire/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace com {
namespace zelto {
namespace management {

Digest hmacSha256(const std::string& key, const std::string& message) {
    constexpr std::size_t kBlock = 64;
    uint8_t k[kBlock] = {};
    if (key.size() > kBlock) {
        const Digest d = sha256(key);
        std::memcpy(k, d.data(), d.size());
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    Sha256 inner;
    inner.update(pad, kBlock);
    inner.update(message.data(), message.size());
    const Digest innerDigest = inner.finish();
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    Sha256 outer;
    outer.update(pad, kBlock);
    outer.update(innerDigest.data(), innerDigest.size());
    return outer.finish();
}

bool constantTimeEqual(const void* a, const void* b, std::size_t size) {
    // volatile keeps the compiler from turning the loop into an early-exit memcmp.
    const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
    const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
    uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference |= static_cast<uint8_t>(x[i] ^ y[i]);
    return difference == 0;
}

bool constantTimeEqual(const Digest& a, const Digest& b) {
    return constantTimeEqual(a.data(), b.data(), a.size());
}

void randomBytes(void* out, std::size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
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
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0xf];
    }
    return out;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool fromHex(const std::string& text, void* out, std::size_t size) {
    if (text.size() != size * 2) return false;
    auto* p = static_cast<uint8_t*>(out);
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        p[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
