/*
 * Fills in a client certificate's fields for a test, then signs them and wraps the result as
 * base64 text in a JSON frame.
 */
#include "test_certificate.h"

#include "zlwire/codec.h"

namespace zltest {

namespace mg = com::zelto::management;

mg::Certificate clientCertificate(const mg::IdentityKey& key, mg::ClientRole role,
                                  const std::string& name, uint64_t serial) {
    // Principals are not set, since a client certificate is described by its role. The signature
    // comes later, in certificateFrame.
    mg::Certificate c;
    c.kind = mg::CertificateKind::kClient;
    c.key = key;
    c.serial = serial;
    c.validAfter = 0;
    c.validBefore = mg::kNoExpiry;
    c.role = role;
    c.name = name;
    return c;
}

std::string certificateFrame(const mg::Certificate& certificate,
                             const mg::AuthorityKeyPair& authority) {
    return mg::encodeFrame(mg::Json{
        {"certificate", mg::certificateToBase64(mg::signCertificate(certificate, authority))},
        {"type", "certificate"}});
}

}  // namespace zltest
