// Certificates: an authority's signature over an X25519 key with who holds it (docs/keys.md).
// A client certificate gives a client a role and a name; a component certificate gives a
// component a name and the host:port addresses it answers to. Binary, big-endian, fixed order;
// in files one text line "zelto-x25519-cert <base64> [comment]". Pure code over bytes and text.
//
// parseCertificate takes only the one exact form (every length, count and value checked, nothing
// after the signature) but does not verify the signature: verifyCertificateSignature checks it
// against the certificate's own authority field, and the caller decides whether it trusts that
// authority (its clients file, its known-components file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zlidentity/authority.h"
#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {

constexpr char kCertificateMagic[] = "zlcert01";  // 8 bytes, no terminator in the binary
constexpr char kCertificateType[] = "zelto-x25519-cert";
// What the signature covers comes after this text and one 0 byte, so that a signature over a
// certificate can never be taken for one over a revocation list, or anything else signed.
constexpr char kCertificateSigningContext[] = "zl-management certificate";

constexpr std::size_t kMaxCertificateBytes = 16384;
constexpr std::size_t kMaxCertificateNameBytes = 1024;
constexpr std::size_t kMaxPrincipals = 32;
constexpr std::size_t kMaxPrincipalBytes = 255;
// validBefore of a certificate that never expires.
constexpr uint64_t kNoExpiry = UINT64_MAX;

enum class CertificateKind : uint8_t { kClient = 1, kComponent = 2 };

struct Certificate {
    CertificateKind kind = CertificateKind::kClient;
    IdentityKey key{};  // the certified X25519 public key
    uint64_t serial = 0;
    uint64_t validAfter = 0;                 // seconds since 1970-01-01T00:00:00Z, inclusive
    uint64_t validBefore = 0;                // exclusive; kNoExpiry: never expires
    ClientRole role = ClientRole::kMonitor;  // client certificates only (0 on the wire otherwise)
    std::string name;
    std::vector<std::string> principals;  // component certificates: canonical "host:port"
    AuthorityKey authority{};
    Signature signature{};
};

// The certificate of `fields` (kind, key, serial, validity, role, name, principals) signed by
// `authority`: its binary form. The authority and signature fields of `fields` are ignored.
// Throws IdentityError for fields that parseCertificate would refuse, so that nothing is signed
// that cannot be read.
std::string signCertificate(const Certificate& fields, const AuthorityKeyPair& authority);

// The binary form (magic to signature) of a certificate as it is.
std::string serializeCertificate(const Certificate& certificate);

// The fields of a binary certificate; throws IdentityError naming the reason. Does not verify
// the signature.
Certificate parseCertificate(const std::string& binary);

// True when the certificate's signature is its authority's over its bytes.
bool verifyCertificateSignature(const Certificate& certificate);

// The principal form of host and port ("gw-1.example:15903", "[fe80::1]:15903"): the
// known-components address form, lower case. Throws IdentityError for a host that has no such
// form (empty, a space, a character other than letters, digits and ".-_", or ':' and '%' outside
// brackets).
std::string certificatePrincipal(const std::string& host, uint16_t port);
// True when `text` is a principal exactly as certificatePrincipal writes it.
bool isCanonicalPrincipal(const std::string& text);

// The text line of a certificate file.
struct CertificateText {
    Certificate certificate;
    std::string binary;
    std::string comment;
};
std::string formatCertificateLine(const std::string& binary, const std::string& comment);
CertificateText parseCertificateLine(const std::string& text);

// Base64 of the binary, as a certificate travels on the wire and in lines; and back (only the
// canonical form; throws IdentityError).
std::string certificateToBase64(const std::string& binary);
std::string certificateFromBase64(const std::string& text);

// "SHA256:" + base64 without padding of SHA-256 of the whole binary certificate.
std::string certificateFingerprint(const std::string& binary);

// A certificate named for messages and audit lines:
//   serial 17 "Ann" (admin) by authority SHA256:...
//   serial 18 "gw-1" (component) by authority SHA256:...
// The name is quoted with '"' and '\' escaped (it holds no control character).
std::string describeCertificate(const Certificate& certificate);

const char* certificateKindName(CertificateKind kind);

}  // namespace management
}  // namespace zelto
}  // namespace com
