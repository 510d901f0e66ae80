// The certified-components cache's text (certified_components.h).
#include "zlidentity/certified_components.h"

#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "identity_text.h"
#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// A cache line: the address, the type and the base64 of the largest certificate.
constexpr std::size_t kMaxCacheLineBytes = 300 + 4 * ((kMaxCertificateBytes + 2) / 3);

// The address field when it is an address as componentAddress() writes it; else empty.
std::string cachedAddress(const std::string& field) {
    // The field is turned into a line of its own by adding a filler second field, and that line is
    // then compared with the field itself. "[::1]:15903" comes back as it is, while "GW:1",
    // "::1:1" and "gw:0" come back empty.
    return recordsAddress(field + " x", field) ? field : std::string();
}

}  // namespace

// Decodes the text and encodes it again, and accepts it only when both texts agree. The parser and
// the formatter both rely on this check, so a line that is written is also one that can be read
// back.
bool isCertificateBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    // Checked before the buffer is made, so the input cannot make it large. With a limit of 16384
    // bytes this allows 5462 groups of four, 21848 characters.
    if (text.size() > 4 * ((kMaxCertificateBytes + 2) / 3)) return false;
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, the decoder may stop at a foreign character and still
    // report success: "AAEC-AAA" would decode as "AAEC". The comparison with the end of the text
    // refuses that.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    // The length check above works in whole groups, and 5462 unpadded groups hold 16386 bytes, two
    // more than the limit, so the decoded length is checked as well.
    if (length == 0 || length > kMaxCertificateBytes) return false;
    // Canonical: the one text that encodes these bytes (no stray bits in the last character).
    std::string again(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&again[0], again.size(), bytes.data(), length,
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing zero byte that the encoder writes; it must go before
    // the comparison.
    again.pop_back();
    return again == text;
}

// The host and port are put in the cache's own spelling first, so "Other" finds "other:1". The
// pointer leads into entries and holds only while that vector is left unchanged.
const CertifiedComponent* CertifiedComponents::find(const std::string& host, uint16_t port) const {
    const std::string address = componentAddress(host, port);
    for (const CertifiedComponent& entry : entries) {
        if (entry.address == address) return &entry;
    }
    return nullptr;
}

CertifiedComponents parseCertifiedComponents(const std::string& text, const std::string& fileName) {
    CertifiedComponents result;
    std::set<std::string> seen;
    const auto warn = [&](uint32_t number, const std::string& why) {
        result.warnings.push_back("certified-components file " + fileName + ": line " +
                                  std::to_string(number) + ": " + why);
    };
    identity_text::forEachLine(text, [&](std::size_t start, std::size_t length, uint32_t number) {
        // Counts the entries kept, so blank and damaged lines do not use up the limit. Returning
        // false ends the walk, which is why this warning comes once.
        if (result.entries.size() == kMaxCertifiedComponents) {
            warn(number, "more than " + std::to_string(kMaxCertifiedComponents) +
                             " lines; this line and the lines after it are skipped");
            return false;
        }
        if (length > kMaxCacheLineBytes) {
            warn(number, "longer than " + std::to_string(kMaxCacheLineBytes) +
                             " bytes; the line is skipped");
            return true;
        }
        // Four is one more than a good line has, so text after the certificate shows as a wrong
        // count.
        const std::vector<std::string> fields =
            identity_text::splitFields(text.substr(start, length), 4);
        if (fields.empty()) return true;
        if (fields.size() != 3 || fields[1] != kCertificateType) {
            warn(number, std::string("not '<host:port> ") + kCertificateType +
                             " <base64>'; the line is skipped");
            return true;
        }
        CertifiedComponent entry;
        entry.address = cachedAddress(fields[0]);
        if (entry.address.empty()) {
            warn(number,
                 "'" + fields[0] + "' is not host:port as written here; the line is skipped");
            return true;
        }
        if (!isCertificateBase64(fields[2])) {
            warn(number, "the certificate is not base64 of 1 to " +
                             std::to_string(kMaxCertificateBytes) + " bytes; the line is skipped");
            return true;
        }
        entry.certificate = fields[2];
        // Done last, so a damaged line does not claim its address and a later good one can still
        // be kept. The first good line wins, as the newest entry is written first.
        if (!seen.insert(entry.address).second) {
            warn(number, entry.address + " is cached on an earlier line; the line is skipped");
            return true;
        }
        result.entries.push_back(std::move(entry));
        return true;
    });
    return result;
}

// Puts the new entry first and the others after it in their old order. It throws on an entry that
// the parser would skip.
std::string formatCertifiedComponents(const CertifiedComponents& cache,
                                      const CertifiedComponent& entry) {
    if (cachedAddress(entry.address).empty()) {
        throw IdentityError("'" + entry.address + "' is not host:port as the cache writes it");
    }
    if (!isCertificateBase64(entry.certificate)) {
        throw IdentityError("the certificate is not base64 of 1 to " +
                            std::to_string(kMaxCertificateBytes) + " bytes");
    }
    std::string text = entry.address + " " + kCertificateType + " " + entry.certificate + "\n";
    std::size_t lines = 1;
    for (const CertifiedComponent& other : cache.entries) {
        if (lines == kMaxCertifiedComponents) break;
        if (other.address == entry.address) continue;
        const std::string line =
            other.address + " " + kCertificateType + " " + other.certificate + "\n";
        // Stops here instead of trying shorter lines further down, so an older entry never
        // outlasts a newer one.
        if (text.size() + line.size() > kMaxCertifiedFileBytes) break;
        text += line;
        ++lines;
    }
    return text;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
