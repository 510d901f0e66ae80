// The parser of revocation files over a buffer it may write to: each list's signature is checked
// in place, with the signing context written over the bytes just before the list (and put back),
// so that a list of several MiB is never copied to be verified. The file reader reads straight
// into such a buffer.
#pragma once

#include <cstddef>
#include <string>

#include "zlidentity/revocation.h"

namespace com {
namespace zelto {
namespace management {

// Room a buffer must leave before the first list: the context and its 0 byte.
constexpr std::size_t kRevocationHeadroom = sizeof kRevocationSigningContext;

// The lists in buffer[start, end); buffer[0, start) is at least kRevocationHeadroom bytes of
// room. The buffer's bytes are as before when it returns or throws.
RevocationFile parseRevocationBuffer(std::string& buffer, std::size_t start);

}  // namespace management
}  // namespace zelto
}  // namespace com
