// Big-endian fields of the signed binary formats (certificates, revocation lists): a writer that
// appends to a string, and a reader that never reads past the end of what it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {
namespace binary_io {

inline void putUint(std::string& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

template <typename Bytes>
void putBytes(std::string& out, const Bytes& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads fields of `size` bytes at `data` from `offset` on. Every read names the field, so that
// a short input says where it ends: "the certificate ends inside its serial".
class Reader {
  public:
    Reader(const uint8_t* data, std::size_t size, const char* what, std::size_t offset = 0)
        : data_(data), size_(size), at_(offset), what_(what) {}

    const uint8_t* take(std::size_t bytes, const char* field) {
        if (size_ - at_ < bytes) {
            throw IdentityError(std::string(what_) + " ends inside its " + field);
        }
        const uint8_t* here = data_ + at_;
        at_ += bytes;
        return here;
    }
    uint64_t uint(int bytes, const char* field) {
        const uint8_t* p = take(static_cast<std::size_t>(bytes), field);
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
        return value;
    }
    template <typename Bytes>
    void bytes(Bytes& out, const char* field) {
        std::memcpy(out.data(), take(out.size(), field), out.size());
    }
    std::size_t offset() const { return at_; }
    std::size_t remaining() const { return size_ - at_; }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_;
    const char* what_;
};

}  // namespace binary_io
}  // namespace management
}  // namespace zelto
}  // namespace com
