/*
 * Provides SHA-256, constant-time comparison, random bytes and hex conversion over plain memory,
 * using libsodium and the Linux getrandom call. The string and Digest overloads forward to the
 * pointer forms, which do the work. The functions keep no state between calls, and callers own the
 * buffers and must pass sizes that match them. Failure shows as false from fromHex and as an
 * exception from randomBytes.
 */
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
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool fromHex(const std::string& text, void* out, std::size_t size) {
    // The exact length bounds both the reads from `text` and the writes to `out`.
    if (text.size() != size * 2) return false;
    auto* p = static_cast<uint8_t*>(out);
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        // Pairs before the bad one are already written, so on false the contents of `out` must not
        // be used.
        if (high < 0 || low < 0) return false;
        p[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
