// A client's list of known components (docs/keys.md): the components it has pinned by their
// address and key. Pure code over text; the file itself is read and written by identity_file.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {

// A client's list of known components: "<host>:<port> zelto-x25519 <base64>" per line, an IPv6
// address in brackets ("[::1]:15903"). Host names compare without regard to case.
struct KnownComponent {
    std::string address;  // normalised: lower case, IPv6 in brackets
    IdentityKey key{};
    uint32_t line = 0;
};

enum class KnownStatus { kKnown, kUnknown, kChanged };

struct KnownLookup {
    KnownStatus status = KnownStatus::kUnknown;
    // kChanged (and kKnown): where the recorded key stands and what it is.
    std::string fileName;
    uint32_t line = 0;
    IdentityKey recordedKey{};
};

struct KnownComponents {
    std::string fileName;  // only named in lookups' results
    std::vector<KnownComponent> components;
    KnownLookup lookup(const std::string& host, uint16_t port, const IdentityKey& key) const;
    // The line recorded for `host`:`port`; null when there is none. Valid while this value lives
    // unchanged.
    const KnownComponent* find(const std::string& host, uint16_t port) const;
};
// `fileName` is carried into lookups, so that a changed key names the file and line.
KnownComponents parseKnownComponents(const std::string& text, const std::string& fileName);

// "<host>:<port>" as the known-components file writes it: lower case, IPv6 in brackets.
std::string componentAddress(const std::string& host, uint16_t port);
// The line to append to the known-components file to record a component met for the first time.
std::string knownComponentLine(const std::string& host, uint16_t port, const IdentityKey& key);

}  // namespace management
}  // namespace zelto
}  // namespace com
