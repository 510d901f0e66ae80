/*
 * Encodes, signs, parses and checks lists of revoked serials and keys, one signed list per
 * authority, and answers whether a certificate is revoked. Signing sorts and dedupes a copy of the
 * fields, lays it out as bytes and appends the signature; parsing reads the same layout back and
 * refuses any other spelling of it, so re-encoding a parsed list gives the same bytes. Both the
 * delta encoding and the binary-search lookups rest on serials and keys being strictly ascending.
 * Parsing a single list leaves its signature unchecked until verification is called, whereas
 * parsing a file checks each list as it goes.
 */
#include "zlidentity/revocation.h"

#include <algorithm>
#include <cstring>

#include "binary_io.h"
#include "revocation_buffer.h"

namespace com {
namespace zelto {
namespace management {

namespace {

constexpr std::size_t kMagicBytes = 8;
// Nine groups of 7 bits cover 63 bits, so the 64th needs a tenth byte.
constexpr int kMaxVarintBytes = 10;

// Low 7 bits go first, and the high bit marks that more follow: 172 becomes ac 01, while 127 still
// fits one byte.
void putVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// One unsigned LEB128 value, minimal form, at most 10 bytes and 64 bits; `index` names it.
uint64_t readVarint(binary_io::Reader& in, uint32_t index) {
    uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
        const uint8_t byte = *in.take(1, "serials");
        // The tenth byte lands at shift 63, where only its lowest bit fits; anything above 1 would
        // lose bits or continue past the limit.
        if (i == kMaxVarintBytes - 1 && byte > 1) {
            throw IdentityError("serial " + std::to_string(index) + " does not fit 64 bits");
        }
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            // A final zero byte adds nothing to the value: 80 00 would be a second spelling of 00.
            // Refusing it keeps one encoding per number, which re-encoding for verification
            // depends on.
            if (i > 0 && byte == 0) {
                throw IdentityError("serial " + std::to_string(index) +
                                    " is not in its shortest form");
            }
            return value;
        }
    }
    throw IdentityError("serial " + std::to_string(index) + " is longer than 10 bytes");
}

// Magic to the last key: what the signature covers, after the context.
std::string signedPart(const RevocationList& list) {
    std::string out(kRevocationMagic, kMagicBytes);
    binary_io::putBytes(out, list.authority);
    binary_io::putUint(out, list.number, 8);
    binary_io::putUint(out, list.issuedAt, 8);
    binary_io::putUint(out, list.serials.size(), 4);
    uint64_t previous = 0;
    for (std::size_t i = 0; i < list.serials.size(); ++i) {
        // Expects ascending serials: 5, 127, 128, 300 are written as 5, 122, 1, 172. A descending
        // pair would wrap around to a huge delta, which readList refuses as not fitting 64 bits.
        putVarint(out, i == 0 ? list.serials[i] : list.serials[i] - previous);
        previous = list.serials[i];
    }
    binary_io::putUint(out, list.keys.size(), 4);
    // Leaves room for the signature too, since callers append it to this same string.
    out.reserve(out.size() + list.keys.size() * kAuthorityKeyBytes + kSignatureBytes);
    for (const IdentityKey& key : list.keys) binary_io::putBytes(out, key);
    return out;
}

// Must give the same bytes as the in-place layout in parseRevocationBuffer, where the context's
// terminating 0 is copied along with it.
std::string signingInput(const std::string& signedBytes) {
    std::string input(kRevocationSigningContext);
    input.push_back('\0');
    return input + signedBytes;
}

// One list from `in`'s position; `signedEnd` is where its signature begins.
RevocationList readList(binary_io::Reader& in, std::size_t& signedEnd) {
    RevocationList list;
    if (std::memcmp(in.take(kMagicBytes, "magic"), kRevocationMagic, kMagicBytes) != 0) {
        throw IdentityError(std::string("the revocation list does not begin with ") +
                            kRevocationMagic);
    }
    in.bytes(list.authority, "authority");
    list.number = in.uint(8, "number");
    list.issuedAt = in.uint(8, "issuedAt");
    const auto serialCount = static_cast<uint32_t>(in.uint(4, "serial count"));
    // Checked before anything is reserved, so the count read from the input cannot set the size of
    // the allocation by itself.
    if (serialCount > kMaxRevokedSerials) {
        throw IdentityError("the revocation list holds " + std::to_string(serialCount) +
                            " serials (at most " + std::to_string(kMaxRevokedSerials) + ")");
    }
    // Each serial takes a byte at least: a count the input cannot hold allocates nothing.
    if (serialCount > in.remaining()) {
        throw IdentityError("the revocation list ends inside its serials");
    }
    list.serials.reserve(serialCount);
    uint64_t previous = 0;
    for (uint32_t i = 1; i <= serialCount; ++i) {
        const uint64_t delta = readVarint(in, i);
        // Only the first serial may be 0, as it is stored whole; a later zero delta would repeat
        // its predecessor.
        if (i > 1 && delta == 0) {
            throw IdentityError("serial " + std::to_string(i) +
                                " is not greater than the one before");
        }
        // Tested before the addition, which would otherwise wrap: after serial 2, a delta of
        // UINT64_MAX exceeds UINT64_MAX - 2 and is refused.
        if (i > 1 && delta > UINT64_MAX - previous) {
            throw IdentityError("serial " + std::to_string(i) + " does not fit 64 bits");
        }
        previous = i == 1 ? delta : previous + delta;
        list.serials.push_back(previous);
    }
    const auto keyCount = static_cast<uint32_t>(in.uint(4, "key count"));
    if (keyCount > kMaxRevokedKeys) {
        throw IdentityError("the revocation list holds " + std::to_string(keyCount) +
                            " keys (at most " + std::to_string(kMaxRevokedKeys) + ")");
    }
    // Keys have a fixed size, so the space they need is known before the resize: a count of 2 with
    // one 32-byte key left stops here.
    if (static_cast<uint64_t>(keyCount) * kAuthorityKeyBytes > in.remaining()) {
        throw IdentityError("the revocation list ends inside its keys");
    }
    list.keys.resize(keyCount);
    for (uint32_t i = 0; i < keyCount; ++i) {
        in.bytes(list.keys[i], "keys");
        // Refuses equal neighbours as well as descending ones, giving the order that isRevoked
        // searches by.
        if (i > 0 && !(list.keys[i - 1] < list.keys[i])) {
            throw IdentityError("key " + std::to_string(i + 1) +
                                " is not greater than the one before");
        }
    }
    // Taken before the signature is read. It counts from the start of the reader's buffer, not of
    // this list, so parseRevocationBuffer subtracts the list's position.
    signedEnd = in.offset();
    in.bytes(list.signature, "signature");
    return list;
}

}  // namespace

// Correct only on ascending serials, as parsing yields them; a list filled by hand in another
// order may miss entries.
bool RevocationList::isRevoked(uint64_t serial) const {
    return std::binary_search(serials.begin(), serials.end(), serial);
}

bool RevocationList::isRevoked(const IdentityKey& key) const {
    return std::binary_search(keys.begin(), keys.end(), key);
}

// Serials and keys count only under the list's own authority, and a match on either one is enough.
bool RevocationList::revokes(const Certificate& certificate) const {
    return certificate.authority == authority &&
           (isRevoked(certificate.serial) || isRevoked(certificate.key));
}

// The caller's order, repeats, authority and signature don't matter: the first two are normalized
// in the copy, the last two replaced from the key pair. Throws IdentityError if either kind
// exceeds its limit.
std::string signRevocationList(const RevocationList& fields, const AuthorityKeyPair& authority) {
    RevocationList list = fields;
    list.authority = authority.publicKey;
    std::sort(list.serials.begin(), list.serials.end());
    list.serials.erase(std::unique(list.serials.begin(), list.serials.end()), list.serials.end());
    std::sort(list.keys.begin(), list.keys.end());
    list.keys.erase(std::unique(list.keys.begin(), list.keys.end()), list.keys.end());
    // Counted after the repeats are gone, so a longer input passes if its distinct serials fit.
    if (list.serials.size() > kMaxRevokedSerials) {
        throw IdentityError("the revocation list would hold " +
                            std::to_string(list.serials.size()) + " serials (at most " +
                            std::to_string(kMaxRevokedSerials) + ")");
    }
    if (list.keys.size() > kMaxRevokedKeys) {
        throw IdentityError("the revocation list would hold " + std::to_string(list.keys.size()) +
                            " keys (at most " + std::to_string(kMaxRevokedKeys) + ")");
    }
    std::string binary = signedPart(list);
    list.signature = authority.sign(signingInput(binary));
    binary_io::putBytes(binary, list.signature);
    return binary;
}

// Writes the stored signature and order as they are, without sorting or signing; a list changed
// since it was signed keeps its old signature.
std::string serializeRevocationList(const RevocationList& list) {
    std::string binary = signedPart(list);
    binary_io::putBytes(binary, list.signature);
    return binary;
}

RevocationList parseRevocationList(const std::string& binary) {
    binary_io::Reader in(reinterpret_cast<const uint8_t*>(binary.data()), binary.size(),
                         "the revocation list");
    std::size_t signedEnd = 0;
    RevocationList list = readList(in, signedEnd);
    // The input must be exactly one list, so leftover bytes are an error here, while in a file
    // they begin the next list.
    if (in.remaining() != 0) {
        throw IdentityError(std::to_string(in.remaining()) + " bytes follow the signature");
    }
    return list;
}

// Rebuilds the signed bytes from the fields instead of keeping the input, which works because each
// list has a single encoding. A mismatch is returned as false.
bool verifyRevocationList(const RevocationList& list) {
    const std::string input = signingInput(signedPart(list));
    return verifySignature(list.authority, input.data(), input.size(), list.signature);
}

// The result points into `lists` and is invalid once that vector reallocates or is destroyed.
// Parsed files hold one list per authority, so the first match is the only one.
const RevocationList* RevocationFile::find(const AuthorityKey& authority) const {
    for (const RevocationList& list : lists) {
        if (list.authority == authority) return &list;
    }
    return nullptr;
}

bool RevocationFile::revokes(const Certificate& certificate) const {
    const RevocationList* list = find(certificate.authority);
    // An authority without a list revokes nothing.
    return list != nullptr && list->revokes(certificate);
}

// Gives 0 when there are no lists.
uint64_t RevocationFile::latestIssuedAt() const {
    uint64_t latest = 0;
    for (const RevocationList& list : lists) latest = std::max(latest, list.issuedAt);
    return latest;
}

// Reads, verifies and compares one list at a time, and throws at the first bad one, so no partial
// file is returned. An empty range gives a file without lists.
RevocationFile parseRevocationBuffer(std::string& buffer, std::size_t start) {
    if (buffer.size() - start > kMaxRevocationFileBytes) {
        throw IdentityError("the revocation file is larger than " +
                            std::to_string(kMaxRevocationFileBytes) + " bytes");
    }
    auto* bytes = reinterpret_cast<uint8_t*>(&buffer[0]);
    RevocationFile file;
    std::size_t at = start;
    while (at < buffer.size()) {
        const std::string which = "list " + std::to_string(file.lists.size() + 1);
        binary_io::Reader in(bytes, buffer.size(), "the revocation list", at);
        std::size_t signedEnd = 0;
        RevocationList list;
        try {
            list = readList(in, signedEnd);
        } catch (const IdentityError& e) {
            throw IdentityError(which + ": " + e.what());
        }
        // The context goes just before the list, over room or the list before's signature
        // (already copied out), so that the signed bytes are one range.
        uint8_t saved[kRevocationHeadroom];
        // For the first list this reaches back into the headroom before `start`, which is why that
        // room is required.
        uint8_t* input = bytes + at - kRevocationHeadroom;
        std::memcpy(saved, input, kRevocationHeadroom);
        std::memcpy(input, kRevocationSigningContext, kRevocationHeadroom);
        const bool signedByAuthority = verifySignature(
            list.authority, input, signedEnd - at + kRevocationHeadroom, list.signature);
        // Put back before the result is acted on, so the throw below also leaves the buffer
        // unchanged.
        std::memcpy(input, saved, kRevocationHeadroom);
        if (!signedByAuthority) {
            throw IdentityError(which + ": the signature is not that of its authority " +
                                authorityFingerprint(list.authority));
        }
        // Without this, find would return the earlier list and the later one's entries would be
        // ignored.
        for (std::size_t i = 0; i < file.lists.size(); ++i) {
            if (file.lists[i].authority == list.authority) {
                throw IdentityError(
                    which + ": list " + std::to_string(i + 1) + " is of the same authority " +
                    authorityFingerprint(list.authority) + " (one list per authority)");
            }
        }
        file.lists.push_back(std::move(list));
        // The reader now stands just past the signature, where the next list's magic must begin.
        at = in.offset();
    }
    return file;
}

RevocationFile parseRevocationFile(const std::string& bytes) {
    // Checked before the copy below, so an oversized input is not duplicated first.
    if (bytes.size() > kMaxRevocationFileBytes) {
        throw IdentityError("the revocation file is larger than " +
                            std::to_string(kMaxRevocationFileBytes) + " bytes");
    }
    std::string buffer(kRevocationHeadroom, '\0');
    buffer += bytes;
    return parseRevocationBuffer(buffer, kRevocationHeadroom);
}

std::string serializeRevocationFile(const RevocationFile& file) {
    std::string bytes;
    // Lists follow each other without count or separator; the parser finds each border from the
    // counts inside the list.
    for (const RevocationList& list : file.lists) bytes += serializeRevocationList(list);
    return bytes;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
