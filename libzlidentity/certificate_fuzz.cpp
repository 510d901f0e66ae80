// Bytes as an attacker may send them for a certificate (on the wire, after base64) or leave them
// in a certificate file: what the parser accepts must serialize back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlidentity/certificate.h"
#include "zlidentity/validity.h"

using namespace com::zelto::management;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const Certificate c = parseCertificate(bytes);
        check(serializeCertificate(c) == bytes);
        check(c.validAfter < c.validBefore);
        verifyCertificateSignature(c);
        checkValidity(c, c.validAfter, kReleaseTimeFloor);
        describeCertificate(c);
    } catch (const IdentityError&) {
    }
    try {
        const CertificateText text = parseCertificateLine(bytes);
        check(parseCertificateLine(formatCertificateLine(text.binary, text.comment)).binary ==
              text.binary);
    } catch (const IdentityError&) {
    }
    return 0;
}
