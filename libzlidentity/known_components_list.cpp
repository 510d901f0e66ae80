// A client's list of known components (known_components_list.h).
#include "zlidentity/known_components_list.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_text.h"

namespace com {
namespace zelto {
namespace management {

namespace {

using identity_text::failAt;

// Changes ASCII letters only and does not depend on the locale; other bytes, such as those of
// UTF-8, stay as they are. Addresses and patterns both go through here, so hosts compare without
// regard to case.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// The address field of a known-components line, normalised as componentAddress() writes it.
std::string parseAddress(const std::string& field, uint32_t number) {
    // Splits the field into host and port, then puts them together again in one spelling, so that
    // later comparisons are plain string equality. Any fault is thrown by failAt() with the line's
    // number.
    std::string host;
    std::string port;
    if (!field.empty() && field[0] == '[') {
        // In "[fe80::1]:15904" the "]:" is at index 8: the host is the 7 characters from index 1,
        // and the port starts at index 10.
        const std::size_t close = field.find("]:");
        if (close == std::string::npos) {
            failAt(number, "'" + field + "' is not [address]:port");
        }
        host = field.substr(1, close - 1);
        port = field.substr(close + 2);
        // Catches "[]:15903", where the host is empty, and a second bracket inside the first pair.
        if (host.empty() || host.find_first_of("[]") != std::string::npos) {
            failAt(number, "'" + field + "' is not [address]:port");
        }
        // Brackets are for IPv6 addresses only: a name in them would be written back without
        // them, and "[#x]:1" then as "#x:1", a comment.
        if (host.find(':') == std::string::npos) {
            failAt(number, "'" + field + "': only an IPv6 address is written in brackets");
        }
    } else {
        // Splits at the last colon. "::1:15903" then leaves "::1" as host, whose own colons lead
        // to the advice about brackets instead of a wrong split. A colon at index 0 means there is
        // no host.
        const std::size_t colon = field.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            failAt(number, "'" + field + "' is not host:port");
        }
        host = field.substr(0, colon);
        port = field.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            failAt(number, "an IPv6 address must be in brackets, as in [::1]:15903");
        }
        // A bracket that does not open the field, as in "gw]:1", would otherwise end up in the
        // host.
        if (host.find_first_of("[]") != std::string::npos) {
            failAt(number, "'" + field + "' is not host:port");
        }
    }
    if (identity_text::hasControlCharacter(host)) {
        failAt(number, "the host holds a control character");
    }
    // Leading zeros are lost here: "host:080" is stored as "host:80", so both spellings are one
    // address. A result of 0 stands for text that is no number as well as for port 0 itself.
    const uint16_t portValue = portNumber(port);
    if (portValue == 0) failAt(number, "port '" + port + "' is not a number from 1 to 65535");
    return componentAddress(host, portValue);
}

// A host as a pattern sees it: lower case, an IPv6 address without its brackets.
std::string bareHost(const std::string& host) {
    std::string name = lowerCase(host);
    // The size test comes first because front() and back() must not be called on an empty string.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

// '*' any run of characters, '?' one. Greedy with one backtracking point: at most
// pattern.size() * text.size() steps, whatever the input.
bool globMatches(const std::string& pattern, const std::string& text) {
    // p and t walk the pattern and the text; star is the last '*' passed, and resume is where the
    // text after its run begins. With "*ab" on "aab", the first try fails at index 1, so the '*'
    // takes one 'a' and "ab" then matches from index 1.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The '*' first takes no characters at all; its run grows only when a later part of
            // the pattern fails.
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            // Gives the last '*' one more character and tries the rest of the pattern again.
            // Earlier stars need not be tried again, since the last one can take up whatever a
            // longer earlier run would.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, and only stars can match nothing. Anything else left in the pattern
    // means no match.
    return p == pattern.size();
}

// Reads one item of the comma-separated list: an optional '!', a host that may hold wildcards, and
// an optional port. Messages quote the item as written, with its '!', while the parsing works on a
// copy without it.
HostPattern parsePattern(const std::string& item, uint32_t number) {
    HostPattern pattern;
    std::string text = item;
    if (!text.empty() && text[0] == '!') {
        pattern.negated = true;
        text.erase(0, 1);
    }
    std::string host;
    std::string port;
    bool hasPort = false;
    if (!text.empty() && text[0] == '[') {
        // A close at index 1 is "[]", an address with nothing in it.
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close == 1) {
            failAt(number, "host pattern '" + item + "' is not [address] or [address]:port");
        }
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            failAt(number, "host pattern '" + item + "' is not [address] or [address]:port");
        }
        // "[::1]:" counts as having a port, an empty one, so it is refused below and not taken as
        // "any port".
        hasPort = !rest.empty();
        if (hasPort) port = rest.substr(1);
        if (host.find(':') == std::string::npos) {
            failAt(number,
                   "host pattern '" + item + "': only an IPv6 address is written in brackets");
        }
    } else {
        const std::size_t colon = text.rfind(':');
        hasPort = colon != std::string::npos;
        host = hasPort ? text.substr(0, colon) : text;
        if (hasPort) port = text.substr(colon + 1);
        // Without brackets "fe80::1" would split into host "fe80:" and port "1"; the colon left in
        // the host gives it away.
        if (host.find(':') != std::string::npos) {
            failAt(number, "host pattern '" + item +
                               "': an IPv6 address must be in brackets, as in [fe80::*]:15903");
        }
    }
    // Reached by the empty item in "a,,b" and by an item such as ":80".
    if (host.empty()) failAt(number, "host pattern '" + item + "' names no host");
    if (host.find_first_of("[]!") != std::string::npos ||
        identity_text::hasControlCharacter(host)) {
        failAt(number, "host pattern '" + item + "' holds a character no host name has");
    }
    // With no port or with "*" the field keeps its initial value, which covers() treats as any
    // port when it is 0. A written 0 is therefore an error; if it were accepted, "gw:0" would
    // silently cover all ports.
    if (hasPort && port != "*") {
        pattern.port = portNumber(port);
        if (pattern.port == 0) {
            failAt(number, "host pattern '" + item + "': port '" + port +
                               "' is not a number from 1 to 65535 or *");
        }
    }
    // covers() compares with a lower-case host, so a pattern stored with capitals would never
    // match.
    pattern.host = lowerCase(host);
    return pattern;
}

// The fields are the marker, the patterns, the key type, the key and an optional comment. They are
// checked from left to right and the first fault throws, so a line that is refused adds nothing to
// the list.
ComponentAuthority parseAuthority(const std::string& line, uint32_t number) {
    const std::vector<std::string> fields = identity_text::splitFields(line, 5);
    if (fields.size() < 2) failAt(number, "no host patterns after @cert-authority");
    ComponentAuthority authority;
    std::size_t at = 0;
    // The test is <= so that a comma at the end still yields its empty item. For "a," the second
    // pass starts at index 2, equal to the size, and parsePattern() refuses the empty text.
    while (at <= fields[1].size()) {
        std::size_t comma = fields[1].find(',', at);
        if (comma == std::string::npos) comma = fields[1].size();
        authority.patterns.push_back(parsePattern(fields[1].substr(at, comma - at), number));
        at = comma + 1;
    }
    // A negated pattern only takes hosts away from what others cover, so a list made of nothing
    // else could never match.
    const bool coversSome = std::any_of(authority.patterns.begin(), authority.patterns.end(),
                                        [](const HostPattern& p) { return !p.negated; });
    if (!coversSome) failAt(number, "the host patterns are all negated: they cover no host");
    if (fields.size() < 3) failAt(number, "no key after the host patterns");
    if (fields[2] != kAuthorityKeyType) {
        failAt(number,
               "unknown authority key type '" + fields[2] + "' (" + kAuthorityKeyType + ")");
    }
    if (fields.size() < 4) failAt(number, "no key after the type");
    IdentityKey key{};
    if (!keyFromBase64(fields[3], key)) failAt(number, identity_text::kBadKeyText);
    // A point off the curve (or of small order) could never verify a certificate: saying so here
    // names the line rather than leaving every certified component refused without a reason.
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
        failAt(number, "the key is not an Ed25519 public key");
    }
    std::copy(key.begin(), key.end(), authority.publicKey.begin());
    if (fields.size() == 5) authority.comment = fields[4];
    if (authority.comment.size() > kMaxKeyCommentBytes) {
        failAt(number,
               "the comment is longer than " + std::to_string(kMaxKeyCommentBytes) + " bytes");
    }
    if (identity_text::hasControlCharacter(authority.comment)) {
        failAt(number, "the comment holds a control character");
    }
    authority.line = number;
    return authority;
}

// Asks for four fields though a pin has three: the fourth is there only to notice text after the
// key, which is refused here, while an authority line may carry a comment.
KnownComponent parseComponent(const std::string& line, uint32_t number) {
    const std::vector<std::string> fields = identity_text::splitFields(line, 4);
    KnownComponent component;
    component.address = parseAddress(fields[0], number);
    if (fields.size() < 2) failAt(number, "no key after the address");
    if (fields[1] != kPublicKeyType) {
        failAt(number, "unknown key type '" + fields[1] + "' (" + kPublicKeyType + ")");
    }
    if (fields.size() < 3) failAt(number, "no key after the type");
    if (!keyFromBase64(fields[2], component.key)) failAt(number, identity_text::kBadKeyText);
    if (fields.size() > 3) failAt(number, "unexpected text after the key");
    component.line = number;
    return component;
}

// The file's parse, line by line; every fault of a line is that line's alone.
class Reader {
  public:
    // Holds a reference, so the list must outlive the reader. The list's fileName has to be set
    // before the first line is read, because warn() puts it in front of each message.
    explicit Reader(KnownComponents& list) : list_(list) {}

    void line(const std::string& text, uint32_t number) {
        // Once the entry limit is passed, later lines are not even parsed, so their faults give no
        // more warnings.
        if (full_) return;
        try {
            // Comes before the test for comments, so an overlong comment line is warned about as
            // well.
            if (text.size() > kMaxIdentityLineBytes) {
                failAt(number, "longer than " + std::to_string(kMaxIdentityLineBytes) + " bytes");
            }
            // Blanks before the first character are allowed, so an indented '#' still starts a
            // comment.
            const std::size_t first = text.find_first_not_of(" \t");
            if (first == std::string::npos || text[first] == '#') return;
            if (text[first] == '@') {
                authority(text, number);
            } else {
                component(parseComponent(text, number));
            }
        } catch (const IdentityError& e) {
            warn(std::string(e.what()) + "; the line is skipped");
        }
    }

  private:
    // Steps run in this order: marker, full parse, duplicate, authority limit, entry limit. A
    // faulty line is thus warned about each time it appears, while a repeated good line is passed
    // over in silence.
    void authority(const std::string& text, uint32_t number) {
        const std::vector<std::string> fields = identity_text::splitFields(text, 2);
        if (fields[0] != kCertAuthorityMarker) {
            failAt(number, "unknown marker '" + fields[0] + "' (" + kCertAuthorityMarker + ")");
        }
        ComponentAuthority parsed = parseAuthority(text, number);
        // Two lines are the same only if their text is the same from the first non-blank on. The
        // same key with another comment or other patterns is kept as an entry of its own.
        if (!authorityLines_.insert(text.substr(text.find_first_not_of(" \t"))).second) return;
        // Skips this one line only; pins further down are still read, unlike after the limit in
        // keep().
        if (list_.authorities.size() >= kMaxComponentAuthorities) {
            failAt(number,
                   "more than " + std::to_string(kMaxComponentAuthorities) + " authority lines");
        }
        if (!keep(number)) return;
        list_.authorities.push_back(std::move(parsed));
    }

    void component(KnownComponent parsed) {
        // A line listed twice (as two runs of "--scan-key >>" leave it) says nothing new.
        if (!recorded_.emplace(parsed.address, parsed.key).second) return;
        // Counted after the duplicate check, so repeated lines do not use up the limit.
        if (!keep(parsed.line)) return;
        list_.components.push_back(std::move(parsed));
    }

    // Counts a kept entry; past the limit, the rest of the file is skipped with one warning.
    bool keep(uint32_t number) {
        // Pins and authorities share this count. With a limit of 10000, the entry that brings it
        // to 10001 sets full_ and gives the one warning.
        if (++kept_ <= kMaxListedKeys) return true;
        full_ = true;
        warn("line " + std::to_string(number) + ": more than " + std::to_string(kMaxListedKeys) +
             " entries; this line and the lines after it are skipped");
        return false;
    }

    void warn(const std::string& text) {
        list_.warnings.push_back("known-components file " + list_.fileName + ": " + text);
    }

    KnownComponents& list_;
    // Address and key together make a pin, so a second key for the same address is not a
    // duplicate.
    std::set<std::pair<std::string, IdentityKey>> recorded_;
    std::set<std::string> authorityLines_;
    std::size_t kept_ = 0;
    bool full_ = false;
};

}  // namespace

// A negated pattern that matches decides at once, wherever it stands, so a positive match can only
// be noted while the rest are checked. For "*.example,!gw-9.example" and host gw-9.example, the
// first pattern sets covered and the second still returns false.
bool ComponentAuthority::covers(const std::string& host, uint16_t port) const {
    const std::string name = bareHost(host);
    bool covered = false;
    for (const HostPattern& pattern : patterns) {
        // A pattern for another port says nothing about this one, not even when negated:
        // "!gw-9.example:15903" does not keep port 15904 out.
        if (pattern.port != 0 && pattern.port != port) continue;
        if (!globMatches(pattern.host, name)) continue;
        if (pattern.negated) return false;
        covered = true;
    }
    return covered;
}

// The one spelling by which addresses are stored and compared: lower case, with IPv6 in brackets.
std::string componentAddress(const std::string& host, uint16_t port) {
    std::string name = lowerCase(host);
    // A colon in the host marks it as IPv6. Brackets already there are not doubled, and front() is
    // reached only once a colon has been found, so never on an empty name.
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    return name + ":" + std::to_string(port);
}

// Ends with LF, so the result can be appended as it is after a complete line. parseComponent()
// reads it back to the same address and key.
std::string knownComponentLine(const std::string& host, uint16_t port, const IdentityKey& key) {
    return componentAddress(host, port) + " " + kPublicKeyType + " " + keyToBase64(key) + "\n";
}

// The address must be in the form componentAddress() gives, or nothing matches. Only the first
// field is looked at, so a line with a damaged key still belongs to its address, as "gw:15903
// zelto-x25519 AAAA extra" does to gw:15903.
bool recordsAddress(const std::string& line, const std::string& address) {
    const std::vector<std::string> fields = identity_text::splitFields(line, 2);
    if (fields.empty() || fields[0][0] == '#' || fields[0][0] == '@') return false;
    try {
        // Line number 0 is never seen: it would only appear in the error text, which is dropped
        // below.
        return parseAddress(fields[0], 0) == address;
    } catch (const IdentityError&) {
        return false;
    }
}

std::string linesText(const std::vector<KnownComponent>& recorded) {
    std::string text = recorded.size() == 1 ? "line " : "lines ";
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (i > 0) text += i + 1 == recorded.size() ? " and " : ", ";
        text += std::to_string(recorded[i].line);
    }
    return text;
}

// Returns the first entry in file order, or null. The pointer leads into components and is no
// longer valid once that vector changes or goes away; the same holds for what findAll() and
// authoritiesFor() return.
const KnownComponent* KnownComponents::find(const std::string& host, uint16_t port) const {
    const std::string address = componentAddress(host, port);
    for (const KnownComponent& component : components) {
        if (component.address == address) return &component;
    }
    return nullptr;
}

std::vector<const KnownComponent*> KnownComponents::findAll(const std::string& host,
                                                            uint16_t port) const {
    const std::string address = componentAddress(host, port);
    std::vector<const KnownComponent*> found;
    for (const KnownComponent& component : components) {
        if (component.address == address) found.push_back(&component);
    }
    return found;
}

std::vector<const ComponentAuthority*> KnownComponents::authoritiesFor(const std::string& host,
                                                                       uint16_t port) const {
    std::vector<const ComponentAuthority*> found;
    for (const ComponentAuthority& authority : authorities) {
        if (!authority.covers(host, port)) continue;
        // Several lines may cover a host with the same key. The key is listed once, by the first
        // such line in the file.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const auto* other) {
            return other->publicKey == authority.publicKey;
        });
        if (!seen) found.push_back(&authority);
    }
    return found;
}

// An address without entries returns the default result, with no file name set. Otherwise the
// status is known if any of its keys is equal to the given one, and changed if none is.
KnownLookup KnownComponents::lookup(const std::string& host, uint16_t port,
                                    const IdentityKey& key) const {
    KnownLookup result;
    const std::vector<const KnownComponent*> found = findAll(host, port);
    if (found.empty()) return result;
    result.fileName = fileName;
    // Stays the first entry when no key matches, so a changed key is reported with the first
    // recorded line and key.
    const KnownComponent* match = found.front();
    result.status = KnownStatus::kChanged;
    for (const KnownComponent* component : found) {
        result.recorded.push_back(*component);
        // The status test keeps the first match. The loop still goes on, because recorded has to
        // hold every entry of the address.
        if (result.status == KnownStatus::kChanged && component->key == key) {
            result.status = KnownStatus::kKnown;
            match = component;
        }
    }
    result.line = match->line;
    result.recordedKey = match->key;
    return result;
}

KnownComponents parseKnownComponents(const std::string& text, const std::string& fileName) {
    KnownComponents result;
    result.fileName = fileName;
    // Made after fileName is set, since each warning starts with it. The reader fills result
    // through its reference, so there is nothing to collect from it afterwards.
    Reader reader(result);
    identity_text::forEachLine(text, [&](std::size_t start, std::size_t length, uint32_t number) {
        // An overlong line is not copied: only its length is looked at.
        reader.line(length > kMaxIdentityLineBytes ? std::string(kMaxIdentityLineBytes + 1, 'x')
                                                   : text.substr(start, length),
                    number);
        return true;
    });
    return result;
}

// Accepts digits only, with no sign or blanks, and returns 0 for anything else. At most five
// digits are taken, so value cannot pass 99999 and does not overflow.
uint16_t portNumber(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // The range is checked before the cast: 65536 would otherwise wrap to 0 and 65537 to port 1.
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
