// Who a management client is and what it may do: its identity as the handshake established it,
// and which requests only read the component's state. Pure code, shared by the session (which
// admits only read-only requests into the handshake) and the agent (which checks the role of
// every request it runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zlidentity/identity.h"
#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace agent {

// The client at the other end of a connection. A component without a key knows nothing of its
// clients and treats each as admin: it listens on loopback only, where every local user may
// command it anyway.
struct ClientIdentity {
    bool keyed = false;  // false: no key, admin by default
    management::IdentityKey key{};
    std::string name;         // from the clients file
    std::string fingerprint;  // "SHA256:..."
    management::ClientRole role = management::ClientRole::kAdmin;
    // Accepted by a certificate rather than a line of the clients file: its serial and the
    // authority that signed it (its Ed25519 key and its name in the clients file). The name and
    // role above are then the certificate's.
    bool certified = false;
    uint64_t serial = 0;
    management::IdentityKey authority{};
    std::string authorityName;
};

// Whether a doRequest of this request type only reads (ComponentHandler::isReadOnlyRequest).
using ReadOnlyRequestTest = std::function<bool(const std::string& requestType)>;

// True when `request` changes nothing in the component: a read-only operation, or a doRequest
// whose type `readOnlyRequest` declares read-only. A doRequest whose arguments name no type is
// not: nobody can tell what it would do. Unknown operations are not either.
bool isReadOnlyRequest(const management::Request& request,
                       const ReadOnlyRequestTest& readOnlyRequest);

// The operation as messages and audit lines name it: the op, and for doRequest its request type
// ("doRequest setLogFile"), since that is what tells one doRequest from another.
std::string operationLabel(const management::Request& request);

// "permission denied: OP needs the admin role, and client "NAME" has the monitor role".
std::string permissionDeniedText(const management::Request& request, const ClientIdentity& client);

}  // namespace agent
}  // namespace zelto
}  // namespace com
