// What the tests of the files of identity share: the text a call fails with, and fixed keys so
// that a failure repeats.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "zlidentity/authority.h"
#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {
namespace test {

// What `call` throws (an IdentityError or the file readers' std::runtime_error), or "(no error)".
template <typename F>
std::string failure(F call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

inline AuthorityKeyPair fixedAuthority(uint8_t fill) {
    AuthoritySeed seed{};
    seed.fill(fill);
    return AuthorityKeyPair::fromSeed(seed);
}

// 32 bytes of `fill`: a key the parsers take, not one made from a private key.
inline IdentityKey fixedKey(uint8_t fill) {
    IdentityKey key{};
    key.fill(fill);
    return key;
}

}  // namespace test
}  // namespace management
}  // namespace zelto
}  // namespace com
