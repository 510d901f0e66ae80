/*
 * Decides on the client's side whether a component's certificate vouches for its key at one host
 * and port, and reads the two files a client may bring to this: revocation lists and its own
 * certificate. The checks on a component's certificate run in a fixed order and stop at the first
 * that fails, whose text becomes the caller's reason. The two loaders instead throw when a file
 * cannot be used, and return an empty result when there is none. Nothing is kept between calls.
 */
#include "certified_component.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "known_components.h"
#include "zlclient.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/validity.h"
#include "zlwire/key_text.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

namespace {

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and goes on to the reader instead of passing for no file.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Compares the patterns alone, not the key: acceptComponentCertificate still needs a single line
// that matches both.
bool authorityCovers(const KnownComponents& known, const std::string& host, uint16_t port) {
    for (const ComponentAuthority& authority : known.authorities)
        if (authority.covers(host, port)) return true;
    return false;
}

bool acceptComponentCertificate(const std::string& binary, const std::string& host, uint16_t port,
                                const KnownComponents& known, const RevocationFile& revocations,
                                uint64_t now, IdentityKey& key, std::string& why) {
    Certificate certificate;
    try {
        certificate = parseCertificate(binary);
    } catch (const IdentityError& e) {
        why = std::string("it is malformed: ") + e.what();
        return false;
    }
    if (certificate.kind != CertificateKind::kComponent) {
        why = "it is a client's certificate";
        return false;
    }
    const ComponentAuthority* trusted = nullptr;
    for (const ComponentAuthority& authority : known.authorities) {
        // Key and address must match on the same line. A line naming this authority for other
        // hosts does not end the search, since a later one may name it for this host.
        if (authority.publicKey == certificate.authority && authority.covers(host, port)) {
            trusted = &authority;
            break;
        }
    }
    const std::string address = componentAddress(host, port);
    if (trusted == nullptr) {
        why = "it is signed by authority " + authorityFingerprint(certificate.authority) +
              ", which no @cert-authority line of " + known.fileName + " trusts for " + address;
        return false;
    }
    // The signature is checked against the authority the certificate itself names, so it proves
    // something only because that key was matched to a known line above.
    if (!verifyCertificateSignature(certificate)) {
        why = "it does not verify: it is not signed by the authority it names";
        return false;
    }
    bool named = false;
    // Whole addresses are compared, port included and without patterns; a certificate that lists
    // no principals is refused.
    for (const std::string& principal : certificate.principals) named |= principal == address;
    if (!named) {
        why = "it does not name " + address + " among the addresses it certifies";
        return false;
    }
    // The client's clock is believed: an operator's machine keeps time.
    const ValidityVerdict verdict = checkValidity(certificate, now, 0);
    if (!verdict.valid) {
        why = "it " + verdict.reason();
        return false;
    }
    // Lists are looked up by the signing authority, and without one the certificate passes. A
    // revoked serial stops one certificate; a revoked key also stops those issued for it under
    // other serials.
    if (const RevocationList* list = revocations.find(certificate.authority)) {
        if (list->isRevoked(certificate.serial)) {
            why = "its serial " + std::to_string(certificate.serial) +
                  " is revoked by the authority's list " + std::to_string(list->number);
            return false;
        }
        if (list->isRevoked(certificate.key)) {
            why = "its key is revoked by the authority's list " + std::to_string(list->number);
            return false;
        }
    }
    // Set last, so a refusal leaves the caller's key as it was.
    key = certificate.key;
    return true;
}

RevocationFile clientRevocations() {
    const char* variable = std::getenv("ZL_REVOCATION_FILE");
    std::string path;
    // A path from the variable skips the exists check, so a mistyped one is not quietly taken for
    // having no revocations. An empty variable counts as unset.
    if (variable != nullptr && *variable != '\0') {
        path = variable;
    } else {
        const std::string folder = userHome();
        if (folder.empty()) return RevocationFile();
        path = folder + "/.zelto/revocations";
        if (!exists(path)) return RevocationFile();
    }
    try {
        return readRevocationFile(path, false);
    } catch (const std::exception& e) {
        throw GenericComponentManagementException(std::string("cannot use the revocation lists: ") +
                                                  e.what());
    }
}

std::optional<std::string> clientCertificate(const std::string& keyFile,
                                             const IdentityKey& publicKey) {
    const char* variable = std::getenv("ZL_MANAGEMENT_CERT_FILE");
    std::string path;
    if (variable != nullptr && *variable != '\0') {
        path = variable;
    } else {
        // For the key file id_zelto this is id_zelto-cert.pub.
        path = keyFile + "-cert.pub";
        if (!exists(path)) return std::nullopt;
    }
    CertificateText text;
    try {
        text = readCertificateFile(path);
    } catch (const std::exception& e) {
        throw GenericComponentManagementException(std::string("cannot use the certificate: ") +
                                                  e.what());
    }
    if (text.certificate.kind != CertificateKind::kClient) {
        throw GenericComponentManagementException(
            "cannot use the certificate " + path +
            ": it is a component's certificate, not a client's");
    }
    if (text.certificate.key != publicKey) {
        throw GenericComponentManagementException(
            "cannot use the certificate " + path + ": it certifies the key " +
            fingerprint(text.certificate.key) + ", not this client's " + fingerprint(publicKey) +
            " (sign this key's .pub file with zlkey --sign-client)");
    }
    return text.binary;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
