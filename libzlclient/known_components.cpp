/*
 * Finds the client's key file, the list of known components and the cache of certificates, each
 * from an environment variable or else under the home folder, and reads them. Errors of the file
 * layer leave here as GenericComponentManagementException with advice on what to change; the cache
 * is the exception, as its faults only cause a warning. The process shares two pieces of state:
 * the accept-new switch and the names of the files already warned about. The text functions word
 * the refusals of a component, and recordComponent() pins a new key.
 */
#include "known_components.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "zlclient.h"
#include "zlcommon/control_escape.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/known_components_file.h"

namespace com {
namespace zelto {
namespace management {

using generic_component::GenericComponentManagementException;

namespace {

// Off unless the caller asks: recording a key nobody checked is the caller's decision.
std::atomic<bool> acceptNew{false};

// `unsetText` is the whole message, so that each caller can name the variable that would help.
std::string homeFolder(const char* unsetText) {
    std::string home = userHome();
    if (home.empty()) throw GenericComponentManagementException(unsetText);
    return home;
}

// The files whose warnings were shown: a run that connects many times says each once.
std::mutex warnedLock;
// Guarded by warnedLock. Names are never taken out, so a new warning about the same file later in
// the run stays unsaid.
std::set<std::string> warnedFiles;

// The texts quote the file, which anyone may have written: shown, never obeyed.
void warnOnce(const std::string& fileName, const std::vector<std::string>& warnings) {
    // Checked before the name is entered: a file without warnings is not marked, and its first
    // warning later on is still shown.
    if (warnings.empty()) return;
    const std::lock_guard<std::mutex> hold(warnedLock);
    if (!warnedFiles.insert(fileName).second) return;
    for (const std::string& warning : warnings) {
        std::cerr << "warning: " << zl::escapeControls(warning) << '\n';
    }
    std::cerr.flush();
}

}  // namespace

// An empty HOME counts as unset. The lookup goes by the effective user, and the text is copied at
// once because getpwuid() may reuse its storage.
std::string userHome() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::geteuid())) {
        if (entry->pw_dir != nullptr) return entry->pw_dir;
    }
    return std::string();
}

std::optional<IdentityKeyPair> clientKeyFromEnvironment() {
    const std::optional<std::string> path = clientKeyPath();
    if (!path) return std::nullopt;
    try {
        return readPrivateKeyFile(*path);
    } catch (const std::runtime_error& e) {
        // A text that says what mends it already needs no more.
        const std::string text = e.what();
        // A closing parenthesis at the end is taken for advice: a text ending in "(chmod 600 it)"
        // gets no second one.
        const bool advised = !text.empty() && text.back() == ')';
        throw GenericComponentManagementException("cannot use the management key: " + text +
                                                  (advised ? "" : clientKeyAdvice()));
    }
}

std::optional<std::string> clientKeyPath() {
    const char* path = std::getenv("ZL_MANAGEMENT_KEY_FILE");
    if (path != nullptr) {
        // Set but empty is a choice, not a gap: the default file is not even looked for.
        if (*path == '\0') return std::nullopt;
        return std::string(path);
    }
    const std::string folder = userHome();
    if (folder.empty()) return std::nullopt;
    const std::string defaultPath = folder + "/" + kDefaultClientKeyFile;
    // Whether it exists, links included: a link that leads nowhere or a file that cannot be used
    // is reported when it is read, rather than silently giving a run without a key.
    struct stat st;
    // Only "no such file" means no key. When the folder may not be searched, for example, the path
    // is returned and reading it reports the error.
    if (::lstat(defaultPath.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    return defaultPath;
}

// Begins with a blank because it is put straight behind a finished text. It reads the variable
// anew to tell which setting chose the file.
std::string clientKeyAdvice() {
    const char* path = std::getenv("ZL_MANAGEMENT_KEY_FILE");
    if (path != nullptr && *path != '\0') {
        return " (ZL_MANAGEMENT_KEY_FILE names it: mend the file, make a key pair there with "
               "probectl --generate-key FILE, or point the variable at another key file)";
    }
    return std::string(" (the default key file ~/") + kDefaultClientKeyFile +
           ", used because ZL_MANAGEMENT_KEY_FILE is not set: mend it, set "
           "ZL_MANAGEMENT_KEY_FILE to another key file, or set it empty to connect without a "
           "key)";
}

std::string knownComponentsPath() {
    const char* path = std::getenv("ZL_KNOWN_COMPONENTS_FILE");
    // Unlike ZL_MANAGEMENT_KEY_FILE, an empty value here means the same as none, and the default
    // path is used.
    if (path != nullptr && *path != '\0') return path;
    return homeFolder(
               "cannot find the known-components file: set ZL_KNOWN_COMPONENTS_FILE or "
               "HOME") +
           "/.zelto/known_components";
}

CertifiedComponents readCertifiedComponents(const std::string& path) {
    try {
        CertifiedComponents cache = readCertifiedComponentsFile(path);
        warnOnce(path, cache.warnings);
        return cache;
    } catch (const std::runtime_error& e) {
        // A cache that cannot be read costs the round trips it would have saved, nothing more.
        warnOnce(path, {std::string(e.what()) + "; the certificates are asked for again"});
        return CertifiedComponents();
    }
}

std::string certifiedComponentsPath() {
    const char* path = std::getenv("ZL_CERTIFIED_COMPONENTS_FILE");
    if (path != nullptr && *path != '\0') return path;
    return homeFolder(
               "cannot find the certified-components file: set "
               "ZL_CERTIFIED_COMPONENTS_FILE or HOME") +
           "/.zelto/certified_components";
}

KnownComponents readKnownComponents(const std::string& path) {
    try {
        KnownComponents list = readKnownComponentsFile(path, true);
        warnOnce(list.fileName, list.warnings);
        return list;
    } catch (const std::runtime_error& e) {
        // An unreadable list must not pass for an empty one: every recorded component would look
        // new, and a changed key would go unnoticed.
        throw GenericComponentManagementException(
            std::string(e.what()) +
            " (set ZL_KNOWN_COMPONENTS_FILE to another file, or mend this one)");
    }
}

// The command in the text appends with ">>", so following it keeps the entries already in the
// file.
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

// Names both places the key may come from, since the caller does not say which one chose it.
std::string keylessComponentText(const std::string& endpoint) {
    return "the component at " + endpoint +
           " does not check the management key; refusing it because a key is in use "
           "(ZL_MANAGEMENT_KEY_FILE, else ~/" +
           kDefaultClientKeyFile +
           "). Give the component a key and a clients file, or manage it without a key by "
           "setting ZL_MANAGEMENT_KEY_FILE empty for the run";
}

// Shows the offered key as a fingerprint and the recorded ones by their lines in `path`, so that
// the user can compare them before removing anything.
std::string changedKeysText(const std::string& endpoint, const std::string& path,
                            const KnownLookup& found, const IdentityKey& offered) {
    return "THE KEY OF THE COMPONENT AT " + endpoint + " HAS CHANGED: it offers " +
           fingerprint(offered) + ", and " + path + " " + linesText(found.recorded) +
           " record other keys.\nSomeone may be posing as the component, or its key was "
           "replaced.\nIf the change is expected, remove them with \"probectl "
           "--remove-component " +
           endpoint + "\" and connect again.";
}

bool acceptNewComponents() {
    return acceptNew.load();
}

// The line is returned whether the key was added or was there before; only an addition is
// announced. A failed write throws, so a caller does not go on believing that the key is pinned.
uint32_t recordComponent(const std::string& path, const std::string& endpoint,
                         const std::string& host, uint16_t port, const IdentityKey& key) {
    RecordedComponent recorded;
    try {
        recorded = recordKnownComponent(path, host, port, key);
    } catch (const std::runtime_error& e) {
        throw GenericComponentManagementException(
            std::string("cannot record the component's key: ") + e.what());
    }
    // Another run may have recorded the same key a moment before: then nothing was added.
    if (recorded.added) {
        std::cerr << "Recorded the key " << fingerprint(key) << " of the component at " << endpoint
                  << " in " << path << std::endl;
    }
    return recorded.line;
}

}  // namespace management

namespace generic_component {

// Holds for the whole process, not for one connection, and takes effect at the next
// acceptNewComponents(). It must stay in this source file, because the switch is in the unnamed
// namespace above.
void setAcceptNewComponents(bool accept) {
    management::acceptNew.store(accept);
}

std::string knownComponentsFile() {
    return management::knownComponentsPath();
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
