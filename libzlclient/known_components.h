// The client's identity settings: its own key pair (ZL_MANAGEMENT_KEY_FILE) and the components it
// has pinned (ZL_KNOWN_COMPONENTS_FILE, by default ~/.zelto/known_components), looked up by the
// host and port the caller gave, as OpenSSH looks up known_hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zlidentity/certified_components.h"
#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"

namespace com {
namespace zelto {
namespace management {

// The client's key file under the home folder, used when ZL_MANAGEMENT_KEY_FILE is not set, as
// ssh uses ~/.ssh/id_ed25519.
constexpr char kDefaultClientKeyFile[] = ".zelto/id_zelto";

// The private key file the client uses: ZL_MANAGEMENT_KEY_FILE when it is set and not empty;
// none when it is set empty (a run without a key, whatever the home folder holds); else
// $HOME/.zelto/id_zelto when that exists (the user's home folder when HOME is unset); else none.
std::optional<std::string> clientKeyPath();

// The key pair from clientKeyPath(); none when there is no such file. Throws
// GenericComponentManagementException ("cannot use the management key: key file PATH: ...",
// with clientKeyAdvice()) when the file cannot be used.
std::optional<IdentityKeyPair> clientKeyFromEnvironment();

// What to do about a key file that cannot be used or a component that cannot be managed with
// it, in parentheses after a text: which setting chose the file, and how to choose another.
std::string clientKeyAdvice();

// ZL_KNOWN_COMPONENTS_FILE, else $HOME/.zelto/known_components (the home folder of the user
// when HOME is unset). Throws GenericComponentManagementException when there is neither.
std::string knownComponentsPath();

// ZL_CERTIFIED_COMPONENTS_FILE, else $HOME/.zelto/certified_components: the certificates of the
// components met through an authority, kept to save fetching them again. Throws
// GenericComponentManagementException when there is neither.
std::string certifiedComponentsPath();

// The cache at `path`; empty when it does not exist or cannot be read. Its skipped lines, or why
// it could not be read, are told on standard error once per file and run.
CertifiedComponents readCertifiedComponents(const std::string& path);

// $HOME, else the user's home folder; empty when there is neither.
std::string userHome();

// The entries of the file at `path`; none when it does not exist, as before a first contact.
// The lines it skips are told on standard error, once per file and run. Throws
// GenericComponentManagementException when the file cannot be read at all.
KnownComponents readKnownComponents(const std::string& path);

// Why a keyed client does not connect to a component that `path` does not list, naming the key it
// offers so that the operator can check it out of band. `endpoint` is "host:port" as the caller
// gave them (endpointText), `host` and `port` what to give probectl.
std::string unknownComponentText(const std::string& endpoint, const std::string& host,
                                 uint16_t port, const std::string& path,
                                 const IdentityKey& offered);

// Why a keyed client refuses the component at `endpoint`, which accepts clients without a key: a
// component posing as it could, and the client would never know.
std::string keylessComponentText(const std::string& endpoint);

// Why a keyed client refuses the component at `endpoint` that offers `offered`, which none of the
// lines `found` names records: the loud refusal of a changed key, naming every line.
std::string changedKeysText(const std::string& endpoint, const std::string& path,
                            const KnownLookup& found, const IdentityKey& offered);

// Whether an unknown component's key is recorded on first use (setAcceptNewComponents).
bool acceptNewComponents();

// Records `key` for `host`:`port` in `path` unless it is there already, and tells the user on
// standard error when it added it, naming the component by `endpoint`. Returns the line the key
// is recorded on. Throws
// GenericComponentManagementException when it cannot be written.
uint32_t recordComponent(const std::string& path, const std::string& endpoint,
                         const std::string& host, uint16_t port, const IdentityKey& key);

}  // namespace management
}  // namespace zelto
}  // namespace com
