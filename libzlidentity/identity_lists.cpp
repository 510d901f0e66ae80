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

// The type and key fields of a list line; throws for the line `number`.
IdentityKey listedKey(const std::vector<std::string>& fields, std::size_t typeField,
                      const char* before, uint32_t number) {
    // The count is tested before each field is read, because a short line yields fewer fields.
    // `before` only completes the message: with typeField 1 and "role", the one-word line
    // "monitor" fails with "no key after the role".
    if (fields.size() <= typeField) failAt(number, std::string("no key after the ") + before);
    if (fields[typeField] != kPublicKeyType) {
        failAt(number, "unknown key type '" + fields[typeField] + "' (" + kPublicKeyType + ")");
    }
    if (fields.size() <= typeField + 1) failAt(number, "no key after the type");
    IdentityKey key{};
    if (!keyFromBase64(fields[typeField + 1], key)) failAt(number, identity_text::kBadKeyText);
    return key;
}

// The name of a clients file line: present, at most kMaxKeyCommentBytes, no control character.
void checkName(const std::string& name, uint32_t number) {
    // The limit counts bytes, not characters: 1024 bytes pass, 1025 are refused.
    if (name.size() > kMaxKeyCommentBytes) {
        failAt(number, "the name is longer than " + std::to_string(kMaxKeyCommentBytes) + " bytes");
    }
    if (identity_text::hasControlCharacter(name)) {
        failAt(number, "the name holds a control character");
    }
}

// "@cert-authority <roles> zelto-ed25519 <base64> <name>".
ClientAuthority clientAuthority(const std::string& line, uint32_t number) {
    // With a limit of five, the fifth field takes the rest of the line, so a name may hold spaces.
    const std::vector<std::string> fields = identity_text::splitFields(line, 5);
    ClientAuthority authority;
    if (fields.size() < 2) failAt(number, "no roles after @cert-authority");
    // The whole field is compared, so the order of the roles matters: "monitor,admin" matches here
    // and on the next line and sets both flags, while "admin,monitor" matches neither, leaves both
    // false and is refused.
    if (fields[1] == "monitor" || fields[1] == "monitor,admin") authority.mayGrantMonitor = true;
    if (fields[1] == "admin" || fields[1] == "monitor,admin") authority.mayGrantAdmin = true;
    if (!authority.mayGrantMonitor && !authority.mayGrantAdmin) {
        failAt(number, "unknown roles " + identity_text::quoted(fields[1]) +
                           " (monitor, admin or monitor,admin)");
    }
    if (fields.size() < 3) failAt(number, "no key after the roles");
    // Ed25519 and X25519 keys have the same 32-byte form, so decoding cannot tell them apart; this
    // word is what does.
    if (fields[2] != "zelto-ed25519") {
        failAt(number, "unknown authority key type " + identity_text::quoted(fields[2]) +
                           " (zelto-ed25519)");
    }
    if (fields.size() < 4) failAt(number, "no key after the type");
    if (!keyFromBase64(fields[3], authority.key)) failAt(number, identity_text::kBadKeyText);
    if (fields.size() < 5) failAt(number, "no name after the key");
    authority.name = fields[4];
    checkName(authority.name, number);
    authority.fingerprint = fingerprint(authority.key);
    authority.line = number;
    return authority;
}

}  // namespace

const char* roleName(ClientRole role) {
    return role == ClientRole::kAdmin ? "admin" : "monitor";
}

// A linear scan. parseAcceptedClients refuses a repeated key, so at most one entry of a parsed
// list can match.
const AcceptedClient* AcceptedClients::find(const IdentityKey& key) const {
    for (const AcceptedClient& client : clients) {
        if (client.key == key) return &client;
    }
    return nullptr;
}

// Authority and client keys share one C++ type, so the compiler does not notice a key handed to
// the wrong lookup; this one searches the authority lines alone.
const ClientAuthority* AcceptedClients::findAuthority(const IdentityKey& authority) const {
    for (const ClientAuthority& entry : authorities) {
        if (entry.key == authority) return &entry;
    }
    return nullptr;
}

// Entries gather in a local result and every failure is thrown out through forEachEntry, so the
// caller gets the complete list or none of it.
AcceptedClients parseAcceptedClients(const std::string& text) {
    AcceptedClients result;
    // Key to the line that first listed it, for the duplicate messages. With separate maps, the
    // same 32 bytes may stand once as a client and once as an authority.
    std::map<IdentityKey, uint32_t> lineOfKey;
    std::map<IdentityKey, uint32_t> lineOfAuthority;
    identity_text::forEachEntry(text, [&](const std::string& line, uint32_t number) {
        // A limit of 2 cuts off the first word; a limit of 1 would return the whole line. Index 0
        // exists because forEachEntry hands on no blank line.
        if (identity_text::splitFields(line, 2)[0] == kCertAuthorityMarker) {
            ClientAuthority authority = clientAuthority(line, number);
            // Tested before the entry is added, so 16 authority lines pass and the 17th fails.
            if (result.authorities.size() == kMaxClientAuthorities) {
                failAt(number,
                       "more than " + std::to_string(kMaxClientAuthorities) + " authority lines");
            }
            const auto inserted = lineOfAuthority.emplace(authority.key, number);
            // emplace leaves an existing entry as it was, so the iterator still gives the earlier
            // line.
            if (!inserted.second) {
                failAt(number, "the authority " + authority.fingerprint +
                                   " is already listed on line " +
                                   std::to_string(inserted.first->second));
            }
            result.authorities.push_back(std::move(authority));
            return;
        }
        const std::vector<std::string> fields = identity_text::splitFields(line, 4);
        AcceptedClient client;
        // The role starts as kMonitor, so "monitor" needs no assignment. The match is
        // case-sensitive: "Admin" is refused.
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
        // A repeated key is refused even under another role, so a key never has two roles in one
        // list.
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
