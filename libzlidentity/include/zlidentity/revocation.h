// Revocation lists: an authority's signed list of the serials and keys whose certificates no
// longer count (docs/keys.md). Binary; a revocation file holds one list per authority,
// concatenated. Each list has a number that only grows, so that an older list cannot replace a
// newer one, and an issuedAt that tells a device with a wrong clock how late it is at least.
//
// A list revokes certificates only: a key listed plainly in a clients file is the device
// operator's own decision and no authority's list touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"

namespace com {
namespace zelto {
namespace management {

constexpr char kRevocationMagic[] = "zlrevo01";  // 8 bytes, no terminator in the binary
constexpr char kRevocationSigningContext[] = "zl-management revocation list";

// A list with this many entries still loads in well under 100 ms and 8 MiB; far more than a
// fleet revokes between two rotations of its authority.
constexpr uint32_t kMaxRevokedSerials = 1000000;
constexpr uint32_t kMaxRevokedKeys = 100000;
constexpr std::size_t kMaxRevocationFileBytes = 8u << 20;

struct RevocationList {
    AuthorityKey authority{};
    uint64_t number = 0;
    uint64_t issuedAt = 0;          // seconds since 1970-01-01T00:00:00Z
    std::vector<uint64_t> serials;  // ascending, unique
    std::vector<IdentityKey> keys;  // ascending bytewise, unique
    Signature signature{};

    // Binary searches: no allocation, O(log n).
    bool isRevoked(uint64_t serial) const;
    bool isRevoked(const IdentityKey& key) const;
    // True when this list is by the certificate's authority and names its serial or its key.
    bool revokes(const Certificate& certificate) const;
};

// The list of `fields` (authority key, number, issuedAt, serials and keys in any order, repeats
// allowed) signed by `authority`, as its binary. The authority and signature fields of `fields`
// are ignored. Throws IdentityError when there are more entries than a reader takes.
std::string signRevocationList(const RevocationList& fields, const AuthorityKeyPair& authority);

// The binary form of a list as it is.
std::string serializeRevocationList(const RevocationList& list);

// Exactly one list, nothing after it; throws IdentityError naming the reason. Does not verify
// the signature.
RevocationList parseRevocationList(const std::string& binary);

// True when the list's signature is its authority's over its bytes.
bool verifyRevocationList(const RevocationList& list);

// What a revocation file holds: at most one list per authority, each verified.
struct RevocationFile {
    std::vector<RevocationList> lists;  // in file order

    // The list of `authority`; null when there is none. Valid while this value lives unchanged.
    const RevocationList* find(const AuthorityKey& authority) const;
    // True when the list of the certificate's authority revokes it.
    bool revokes(const Certificate& certificate) const;
    // The latest issuedAt of its lists (0 when none): a lower bound on the real time.
    uint64_t latestIssuedAt() const;
};

// Every list of a revocation file (zero or more, concatenated), each parsed as
// parseRevocationList does and its signature verified, no two of one authority. Whether an
// authority is one to trust is the caller's to decide. Throws IdentityError naming the list.
RevocationFile parseRevocationFile(const std::string& bytes);

// The file's lists, concatenated.
std::string serializeRevocationFile(const RevocationFile& file);

}  // namespace management
}  // namespace zelto
}  // namespace com
