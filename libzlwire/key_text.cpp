#include "zlwire/key_text.h"

#include <sodium.h>

#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// Base64 of 32 bytes with padding: 43 significant characters and one '='.
constexpr std::size_t kKeyBase64Chars = 44;

std::string base64(const uint8_t* data, std::size_t size, int variant) {
    std::string out(sodium_base64_encoded_len(size, variant), '\0');
    sodium_bin2base64(&out[0], out.size(), data, size, variant);
    out.resize(out.size() - 1);  // the terminating NUL the function writes
    return out;
}

}  // namespace

std::string fingerprint(const IdentityKey& publicKey) {
    const Digest digest = sha256(publicKey.data(), publicKey.size());
    return "SHA256:" +
           base64(digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::string keyToBase64(const IdentityKey& key) {
    return base64(key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
}

bool keyFromBase64(const std::string& text, IdentityKey& key) {
    if (text.size() != kKeyBase64Chars) return false;
    std::size_t decoded = 0;
    IdentityKey candidate{};
    if (sodium_base642bin(candidate.data(), candidate.size(), text.data(), text.size(), nullptr,
                          &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        decoded != candidate.size()) {
        return false;
    }
    // One key, one text: unused low bits of the last character must be zero, so that two files
    // naming the same key always hold the same characters.
    if (keyToBase64(candidate) != text) return false;
    key = candidate;
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
