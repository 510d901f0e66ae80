// Bytes as an attacker may hand a component for a revocation list (setRevocationList) or leave in
// its revocation file: what the parsers accept must serialize back to the same bytes, sorted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlidentity/revocation.h"

using namespace com::zelto::management;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const RevocationList list = parseRevocationList(bytes);
        check(serializeRevocationList(list) == bytes);
        check(std::adjacent_find(list.serials.begin(), list.serials.end(),
                                 [](uint64_t a, uint64_t b) { return a >= b; }) ==
              list.serials.end());
        for (const uint64_t serial : list.serials) check(list.isRevoked(serial));
        verifyRevocationList(list);
    } catch (const IdentityError&) {
    }
    try {
        const RevocationFile file = parseRevocationFile(bytes);
        check(serializeRevocationFile(file) == bytes);
    } catch (const IdentityError&) {
    }
    return 0;
}
