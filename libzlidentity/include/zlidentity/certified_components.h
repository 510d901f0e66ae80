// The client's cache of certified components (docs/keys.md): the certificate of each component
// met through an authority, one line "<host:port> zelto-x25519-cert <base64>", the most recently
// used first, so that a later run needs no round trip to fetch it. Nothing here trusts a
// certificate: every use checks it again (signature, authority line, validity, revocation); a
// cache anyone damaged costs only that round trip. The certificate is kept as its base64 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {

// Lines kept: the oldest fall off past it.
constexpr std::size_t kMaxCertifiedComponents = 10000;
// The largest cache file read or written: room for the lines of usual certificates (a few
// hundred bytes each); of larger ones fewer are kept.
constexpr std::size_t kMaxCertifiedFileBytes = 16u << 20;

struct CertifiedComponent {
    std::string address;      // as componentAddress() writes it
    std::string certificate;  // canonical standard base64 with padding of 1..16,384 bytes
};

struct CertifiedComponents {
    std::vector<CertifiedComponent> entries;  // most recently used first, one per address
    std::vector<std::string> warnings;        // "certified-components file F: line N: why; ..."
    // The entry of `host`:`port`; null when there is none. Valid while this value lives unchanged.
    const CertifiedComponent* find(const std::string& host, uint16_t port) const;
};

// Never throws for what the text holds: a damaged line is skipped with a warning, a second line
// of an address too (the first, the more recent, stands), and past kMaxCertifiedComponents lines
// the rest with one warning.
CertifiedComponents parseCertifiedComponents(const std::string& text, const std::string& fileName);

// The cache's text with `entry` first and every other address after it in its order, at most
// kMaxCertifiedComponents lines and kMaxCertifiedFileBytes bytes. Throws IdentityError for an entry
// that is not valid.
std::string formatCertifiedComponents(const CertifiedComponents& cache,
                                      const CertifiedComponent& entry);

// Whether `text` is canonical standard base64 with padding of 1..kMaxCertificateBytes bytes.
bool isCertificateBase64(const std::string& text);

// The file on disk (ZL_CERTIFIED_COMPONENTS_FILE or ~/.zelto/certified_components). A missing
// file holds nothing; one larger than the lines it may hold is read up to that size, the rest
// skipped with a warning. Throws std::runtime_error naming the file when it cannot be read.
CertifiedComponents readCertifiedComponentsFile(const std::string& path);

// Puts `entry` first in the file at `path`: read again, rewritten whole to a temporary file in
// the same folder and renamed over it (its folder made 0700 when missing, the file 0644). Two runs
// at once may lose one's update, never mix the two files. Throws std::runtime_error naming the
// file.
void recordCertifiedComponent(const std::string& path, const CertifiedComponent& entry);

}  // namespace management
}  // namespace zelto
}  // namespace com
