// The client's identity settings: its own key pair (ZL_MANAGEMENT_KEY_FILE) and the components it
// has pinned (ZL_KNOWN_COMPONENTS_FILE, by default ~/.zelto/known_components), looked up by the
// host and port the caller gave, as OpenSSH looks up known_hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"

namespace com {
namespace zelto {
namespace management {

// The key pair from the private key file named by ZL_MANAGEMENT_KEY_FILE; none when the variable
// is unset or empty. Throws GenericComponentManagementException ("cannot use the management key:
// key file PATH: ...") when the file cannot be used.
std::optional<IdentityKeyPair> clientKeyFromEnvironment();

// ZL_KNOWN_COMPONENTS_FILE, else $HOME/.zelto/known_components (the home folder of the user
// when HOME is unset). Throws GenericComponentManagementException when there is neither.
std::string knownComponentsPath();

// The entries of the file at `path`; none when it does not exist, as before a first contact.
// Throws GenericComponentManagementException naming the file and line of a fault.
KnownComponents readKnownComponents(const std::string& path);

// Why a keyed client does not connect to a component that `path` does not list, naming the key it
// offers so that the operator can check it out of band. `endpoint` is "host:port" as the caller
// gave them (endpointText), `host` and `port` what to give probectl.
std::string unknownComponentText(const std::string& endpoint, const std::string& host,
                                 uint16_t port, const std::string& path,
                                 const IdentityKey& offered);

// Whether an unknown component's key is recorded on first use (setAcceptNewComponents).
bool acceptNewComponents();

// Records `key` for `host`:`port` in `path` and tells the user on standard error, naming the
// component by `endpoint`. Returns the line it was recorded on. Throws
// GenericComponentManagementException when it cannot be written.
uint32_t recordComponent(const std::string& path, const std::string& endpoint,
                         const std::string& host, uint16_t port, const IdentityKey& key);

}  // namespace management
}  // namespace zelto
}  // namespace com
