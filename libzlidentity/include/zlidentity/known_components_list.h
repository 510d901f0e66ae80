// A client's list of known components (docs/keys.md): the components it has pinned by their
// address and key. Pure code over text; the file itself is read and written by identity_file.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zlidentity/authority.h"
#include "zlidentity/identity.h"

namespace com {
namespace zelto {
namespace management {

// A client's list of known components: "<host>:<port> zelto-x25519 <base64>" per line, an IPv6
// address in brackets ("[::1]:15903"). Host names compare without regard to case. An address may
// be listed with several keys (a component re-keyed with an overlap: either is accepted), and a
// line listed twice is harmless.
//
// The file forgives: a line that cannot be read is skipped with a warning naming the file and the
// line, rather than refusing every other component (a component it would have listed is then
// unknown, which is refused anyway). The limits hold all the same: an overlong line is skipped,
// and past kMaxListedKeys kept entries the rest of the file is, with one warning.
// A port as the files write it: 1 to 65535 in decimal digits, else 0.
uint16_t portNumber(const std::string& text);

struct KnownComponent {
    std::string address;  // normalised: lower case, IPv6 in brackets
    IdentityKey key{};
    uint32_t line = 0;
};

// Authority lines of one file: a fleet trusts a handful; a lookup tries each one that covers.
constexpr std::size_t kMaxComponentAuthorities = 64;

// One pattern of an authority line: a host glob (lower case; '*' any run of characters, '?' one
// character; an IPv6 address in brackets, compared without them), an optional port (0: any
// port), negated with a leading '!'.
struct HostPattern {
    std::string host;
    uint16_t port = 0;
    bool negated = false;
};

// An authority trusted to certify the components whose address its patterns cover.
struct ComponentAuthority {
    std::vector<HostPattern> patterns;    // in line order, at least one not negated
    std::array<uint8_t, 32> publicKey{};  // Ed25519
    std::string comment;
    uint32_t line = 0;
    // Whether `host`:`port` (as the caller gave them) matches a pattern that is not negated and no
    // negated one.
    bool covers(const std::string& host, uint16_t port) const;
};

enum class KnownStatus { kKnown, kUnknown, kChanged };

struct KnownLookup {
    KnownStatus status = KnownStatus::kUnknown;
    std::string fileName;
    // kKnown: the line that records the key. kChanged: the first line recorded for the address.
    uint32_t line = 0;
    IdentityKey recordedKey{};  // the key of `line`
    // kKnown and kChanged: every line recorded for the address, in file order, so that a changed
    // key's message names them all.
    std::vector<KnownComponent> recorded;
};

struct KnownComponents {
    std::string fileName;                         // named in lookups' results and in the warnings
    std::vector<KnownComponent> components;       // in file order, duplicates left out
    std::vector<ComponentAuthority> authorities;  // in file order, at most 64
    // One text per skipped line or limit, "known-components file F: line N: why; the line is
    // skipped", for the caller to show once.
    std::vector<std::string> warnings;

    // kKnown when any line recorded for `host`:`port` holds `key`; kChanged when the address is
    // recorded with other keys only; kUnknown when it is not recorded.
    KnownLookup lookup(const std::string& host, uint16_t port, const IdentityKey& key) const;
    // The first line recorded for `host`:`port`; null when there is none. Valid while this value
    // lives unchanged.
    const KnownComponent* find(const std::string& host, uint16_t port) const;
    // Every line recorded for `host`:`port`, in file order. Valid while this value lives unchanged.
    std::vector<const KnownComponent*> findAll(const std::string& host, uint16_t port) const;
    // The authorities whose lines cover `host`:`port`, in file order, each key once. Valid while
    // this value lives unchanged.
    std::vector<const ComponentAuthority*> authoritiesFor(const std::string& host,
                                                          uint16_t port) const;
};
// Never throws for what the text holds: what it cannot read becomes a warning. `fileName` is
// carried into lookups and warnings.
KnownComponents parseKnownComponents(const std::string& text, const std::string& fileName);

// "line 4", "lines 2 and 4", "lines 2, 4 and 7": the lines of `recorded`, for messages.
std::string linesText(const std::vector<KnownComponent>& recorded);

// "<host>:<port>" as the known-components file writes it: lower case, IPv6 in brackets.
std::string componentAddress(const std::string& host, uint16_t port);
// The line to append to the known-components file to record a component met for the first time.
std::string knownComponentLine(const std::string& host, uint16_t port, const IdentityKey& key);

// Whether `line` (without its line end) is a plain line recording `address` (as componentAddress
// writes it), whatever its key and whether or not the rest of it can be read: what removing the
// address removes.
bool recordsAddress(const std::string& line, const std::string& address);

}  // namespace management
}  // namespace zelto
}  // namespace com
