// A client's list of known components (known_components_list.h).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "identity_text.h"
#include "zlidentity/known_components_list.h"

namespace com {
namespace zelto {
namespace management {

namespace {

using identity_text::failAt;

const char kBadKey[] = "the key is not 44 characters of base64 of 32 bytes";

// The type and key fields of a list line; throws for the line `number`.
IdentityKey listedKey(const std::vector<std::string>& fields, std::size_t typeField,
                      const char* before, uint32_t number) {
    if (fields.size() <= typeField) failAt(number, std::string("no key after the ") + before);
    if (fields[typeField] != kPublicKeyType) {
        failAt(number, "unknown key type '" + fields[typeField] + "' (" + kPublicKeyType + ")");
    }
    if (fields.size() <= typeField + 1) failAt(number, "no key after the type");
    IdentityKey key{};
    if (!keyFromBase64(fields[typeField + 1], key)) failAt(number, kBadKey);
    return key;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// 1 to 65535 in decimal digits, else 0.
uint16_t portNumber(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// The address field of a known-components line, normalised as componentAddress() writes it.
std::string parseAddress(const std::string& field, uint32_t number) {
    std::string host;
    std::string port;
    if (!field.empty() && field[0] == '[') {
        const std::size_t close = field.find("]:");
        if (close == std::string::npos) {
            failAt(number, "'" + field + "' is not [address]:port");
        }
        host = field.substr(1, close - 1);
        port = field.substr(close + 2);
        if (host.empty() || host.find_first_of("[]") != std::string::npos) {
            failAt(number, "'" + field + "' is not [address]:port");
        }
        // Brackets are for IPv6 addresses only: a name in them would be written back without
        // them, and "[#x]:1" then as "#x:1", a comment.
        if (host.find(':') == std::string::npos) {
            failAt(number, "'" + field + "': only an IPv6 address is written in brackets");
        }
    } else {
        const std::size_t colon = field.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            failAt(number, "'" + field + "' is not host:port");
        }
        host = field.substr(0, colon);
        port = field.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            failAt(number, "an IPv6 address must be in brackets, as in [::1]:15903");
        }
        if (host.find_first_of("[]") != std::string::npos) {
            failAt(number, "'" + field + "' is not host:port");
        }
    }
    if (identity_text::hasControlCharacter(host)) {
        failAt(number, "the host holds a control character");
    }
    const uint16_t portValue = portNumber(port);
    if (portValue == 0) failAt(number, "port '" + port + "' is not a number from 1 to 65535");
    return componentAddress(host, portValue);
}

}  // namespace

std::string componentAddress(const std::string& host, uint16_t port) {
    std::string name = lowerCase(host);
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    return name + ":" + std::to_string(port);
}

std::string knownComponentLine(const std::string& host, uint16_t port, const IdentityKey& key) {
    return componentAddress(host, port) + " " + kPublicKeyType + " " + keyToBase64(key) + "\n";
}

const KnownComponent* KnownComponents::find(const std::string& host, uint16_t port) const {
    const std::string address = componentAddress(host, port);
    for (const KnownComponent& component : components) {
        if (component.address == address) return &component;
    }
    return nullptr;
}

KnownLookup KnownComponents::lookup(const std::string& host, uint16_t port,
                                    const IdentityKey& key) const {
    KnownLookup result;
    if (const KnownComponent* component = find(host, port)) {
        result.status = component->key == key ? KnownStatus::kKnown : KnownStatus::kChanged;
        result.fileName = fileName;
        result.line = component->line;
        result.recordedKey = component->key;
    }
    return result;
}

KnownComponents parseKnownComponents(const std::string& text, const std::string& fileName) {
    KnownComponents result;
    result.fileName = fileName;
    std::map<std::string, uint32_t> lineOfAddress;
    identity_text::forEachEntry(text, [&](const std::string& line, uint32_t number) {
        const std::vector<std::string> fields = identity_text::splitFields(line, 4);
        KnownComponent component;
        component.address = parseAddress(fields[0], number);
        component.key = listedKey(fields, 1, "address", number);
        if (fields.size() > 3) failAt(number, "unexpected text after the key");
        const auto inserted = lineOfAddress.emplace(component.address, number);
        if (!inserted.second) {
            failAt(number, component.address + " is already listed on line " +
                               std::to_string(inserted.first->second));
        }
        component.line = number;
        result.components.push_back(std::move(component));
    });
    return result;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
