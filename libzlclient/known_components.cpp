#include "known_components.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "zlclient.h"
#include "zlidentity/identity_file.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

namespace {

// Off unless the caller asks: recording a key nobody checked is the caller's decision.
std::atomic<bool> acceptNew{false};

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::geteuid())) {
        if (entry->pw_dir != nullptr && *entry->pw_dir != '\0') return entry->pw_dir;
    }
    throw GenericComponentManagementException(
        "cannot find the known-components file: set ZL_KNOWN_COMPONENTS_FILE or HOME");
}

}  // namespace

std::optional<IdentityKeyPair> clientKeyFromEnvironment() {
    const char* path = std::getenv("ZL_MANAGEMENT_KEY_FILE");
    if (path == nullptr || *path == '\0') return std::nullopt;
    try {
        return readPrivateKeyFile(path);
    } catch (const std::runtime_error& e) {
        throw GenericComponentManagementException(std::string("cannot use the management key: ") +
                                                  e.what());
    }
}

std::string knownComponentsPath() {
    const char* path = std::getenv("ZL_KNOWN_COMPONENTS_FILE");
    if (path != nullptr && *path != '\0') return path;
    return homeFolder() + "/.zelto/known_components";
}

KnownComponents readKnownComponents(const std::string& path) {
    try {
        return readKnownComponentsFile(path, true);
    } catch (const std::runtime_error& e) {
        throw GenericComponentManagementException(e.what());
    }
}

std::string unknownComponentText(const std::string& endpoint, const std::string& host,
                                 uint16_t port, const std::string& path,
                                 const IdentityKey& offered) {
    return "the component at " + endpoint + " is not in " + path + ": its key is " +
           fingerprint(offered) +
           ". Check that fingerprint with the component's operator, then add it with \"probectl "
           "-n " +
           host + " -p " + std::to_string(port) + " --scan-key >> " + path +
           "\", or connect once with --accept-new";
}

bool acceptNewComponents() {
    return acceptNew.load();
}

uint32_t recordComponent(const std::string& path, const std::string& endpoint,
                         const std::string& host, uint16_t port, const IdentityKey& key) {
    try {
        appendKnownComponentLine(path, knownComponentLine(host, port, key));
    } catch (const std::runtime_error& e) {
        throw GenericComponentManagementException(
            std::string("cannot record the component's key: ") + e.what());
    }
    // The line it landed on, for a later message; the file is read again rather than counted,
    // since another run may have appended at the same moment.
    const KnownLookup found = readKnownComponents(path).lookup(host, port, key);
    std::cerr << "Recorded the key " << fingerprint(key) << " of the component at " << endpoint
              << " in " << path << std::endl;
    return found.line;
}

}  // namespace management

namespace generic_component {

void setAcceptNewComponents(bool accept) {
    management::acceptNew.store(accept);
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
