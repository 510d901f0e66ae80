// A component's list of accepted clients (identity.h).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "identity_text.h"
#include "zlidentity/identity.h"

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

}  // namespace

const char* roleName(ClientRole role) {
    return role == ClientRole::kAdmin ? "admin" : "monitor";
}

const AcceptedClient* AcceptedClients::find(const IdentityKey& key) const {
    for (const AcceptedClient& client : clients) {
        if (client.key == key) return &client;
    }
    return nullptr;
}

AcceptedClients parseAcceptedClients(const std::string& text) {
    AcceptedClients result;
    std::map<IdentityKey, uint32_t> lineOfKey;
    identity_text::forEachEntry(text, [&](const std::string& line, uint32_t number) {
        const std::vector<std::string> fields = identity_text::splitFields(line, 4);
        AcceptedClient client;
        if (fields[0] == "admin") {
            client.role = ClientRole::kAdmin;
        } else if (fields[0] != "monitor") {
            failAt(number, "unknown role '" + fields[0] + "' (monitor or admin)");
        }
        client.key = listedKey(fields, 1, "role", number);
        if (fields.size() < 4) failAt(number, "no name after the key");
        client.name = fields[3];
        if (client.name.size() > kMaxKeyCommentBytes) {
            failAt(number,
                   "the name is longer than " + std::to_string(kMaxKeyCommentBytes) + " bytes");
        }
        if (identity_text::hasControlCharacter(client.name)) {
            failAt(number, "the name holds a control character");
        }
        client.fingerprint = fingerprint(client.key);
        const auto inserted = lineOfKey.emplace(client.key, number);
        if (!inserted.second) {
            failAt(number, "the key " + client.fingerprint + " is already listed on line " +
                               std::to_string(inserted.first->second));
        }
        client.line = number;
        result.clients.push_back(std::move(client));
    });
    return result;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
