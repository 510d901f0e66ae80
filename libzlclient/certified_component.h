// The client's side of certificates: whether a component's certificate lets the client accept
// the component's key for the host and port it was given (an @cert-authority line of the
// known-components file covering them, the authority's signature, the principal, the validity
// on the client's clock, the client's revocation lists), and the client's own certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"
#include "zlidentity/revocation.h"

namespace com {
namespace zelto {
namespace management {

// True, with `key` the certified key, when `certificate` (binary) certifies a component that the
// client may accept at `host`:`port`; false with `why` the reason ("it is signed by an authority
// that no @cert-authority line of FILE trusts for HOST:PORT").
bool acceptComponentCertificate(const std::string& certificate, const std::string& host,
                                uint16_t port, const KnownComponents& known,
                                const RevocationFile& revocations, uint64_t now, IdentityKey& key,
                                std::string& why);

// Whether any authority line of `known` covers `host`:`port`: then a component there that the
// file does not list by key may still be accepted by its certificate.
bool authorityCovers(const KnownComponents& known, const std::string& host, uint16_t port);

// The client's revocation lists: ZL_REVOCATION_FILE, else ~/.zelto/revocations; none when the
// variable is unset and the file does not exist. Throws GenericComponentManagementException
// naming the file when it cannot be read.
RevocationFile clientRevocations();

// The certificate of the client's key (binary): ZL_MANAGEMENT_CERT_FILE, else `keyFile` +
// "-cert.pub" when that exists; none otherwise. It must certify `publicKey` as a client: a
// certificate for another key or of the component kind is refused
// (GenericComponentManagementException), since a component would refuse it anyway, and the operator
// should know why.
std::optional<std::string> clientCertificate(const std::string& keyFile,
                                             const IdentityKey& publicKey);

}  // namespace management
}  // namespace zelto
}  // namespace com
