// The little cryptography the management port needs besides the secure channel (noise.h):
// SHA-256, a comparison whose time does not depend on where two values differ, random bytes,
// and hex. The primitives are libsodium's, linked statically: it starts as fast as a plain C
// program, where loading libcrypto would cost a short-lived tool like probectl more than its
// whole run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace com {
namespace zelto {
namespace management {

constexpr std::size_t kSha256Bytes = 32;
using Digest = std::array<uint8_t, kSha256Bytes>;

// SHA-256 (FIPS 180-4).
Digest sha256(const void* data, std::size_t size);
Digest sha256(const std::string& data);

// True when the two byte ranges are equal. Looks at every byte whatever the content, so the
// time taken tells an attacker nothing about how much of a guessed proof was right.
bool constantTimeEqual(const void* a, const void* b, std::size_t size);
bool constantTimeEqual(const Digest& a, const Digest& b);

// Fills `out` with bytes from the kernel's random source (getrandom). Throws std::runtime_error
// when the kernel cannot supply them.
void randomBytes(void* out, std::size_t size);

// Lower-case hex of the bytes.
std::string toHex(const void* data, std::size_t size);
template <std::size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
    return toHex(bytes.data(), bytes.size());
}
// Reads exactly `size` bytes of hex (2 * size digits, either case) into `out`. False, with
// `out` unspecified, when the text has another length or a character that is no hex digit.
bool fromHex(const std::string& text, void* out, std::size_t size);
bool fromHex(const char* text, std::size_t textSize, void* out, std::size_t size);
template <std::size_t N>
bool fromHex(const std::string& text, std::array<uint8_t, N>& out) {
    return fromHex(text, out.data(), out.size());
}

}  // namespace management
}  // namespace zelto
}  // namespace com
