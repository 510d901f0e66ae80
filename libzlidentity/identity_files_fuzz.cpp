// Text as an operator or an attacker may leave it in a key, authority key, clients (with its
// authority lines), known-components or certified-components file: every parser reads it, and what
// one accepts must survive being written out and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zlidentity/authority.h"
#include "zlidentity/certified_components.h"
#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"

using namespace com::zelto::management;

namespace {

// Aborts instead of throwing, so that no catch block can swallow a failed check and the fuzzer
// records the input.
void check(bool condition) {
    if (!condition) std::abort();
}

// Refusing the text with IdentityError is a normal outcome. An exception of another type leaves
// the function and stops the run.
void publicKey(const std::string& text) {
    try {
        const PublicKeyText parsed = parsePublicKey(text);
        const PublicKeyText again = parsePublicKey(formatPublicKey(parsed.key, parsed.comment));
        check(again.key == parsed.key && again.comment == parsed.comment);
    } catch (const IdentityError&) {
    }
}

void privateKey(const std::string& text) {
    try {
        const IdentityKeyPair pair = parsePrivateKey(text);
        // Comparing the public keys is enough, because parsePrivateKey derives the public key from
        // the private one.
        check(parsePrivateKey(formatPrivateKey(pair)).publicKey == pair.publicKey);
    } catch (const IdentityError&) {
    }
}

void clients(const std::string& text) {
    try {
        const AcceptedClients list = parseAcceptedClients(text);
        for (const AcceptedClient& client : list.clients) check(list.find(client.key) != nullptr);
        check(list.authorities.size() <= kMaxClientAuthorities);
        for (const ClientAuthority& authority : list.authorities) {
            // Compares addresses, not just keys: the lookup must give back this very entry. Two
            // authorities with the same key would fail here, since a lookup by key finds one of
            // them.
            check(list.findAuthority(authority.key) == &authority);
            // An authority that may grant neither role would have no effect, so an accepted list
            // must not contain one.
            check(authority.mayGrantMonitor || authority.mayGrantAdmin);
        }
    } catch (const IdentityError&) {
    }
}

void authorityKeys(const std::string& text) {
    try {
        const AuthorityPublicKeyText parsed = parseAuthorityPublicKey(text);
        check(parseAuthorityPublicKey(formatAuthorityPublicKey(parsed.key, parsed.comment)).key ==
              parsed.key);
    } catch (const IdentityError&) {
    }
    // A try block of its own, so that text refused as a public key is still given to the private
    // key parser.
    try {
        const AuthorityKeyPair pair = parseAuthorityPrivateKey(text);
        check(parseAuthorityPrivateKey(formatAuthorityPrivateKey(pair)).publicKey ==
              pair.publicKey);
    } catch (const IdentityError&) {
    }
}

void known(const std::string& text) {
    try {
        const KnownComponents list = parseKnownComponents(text, "f");
        // Rebuilt from the parsed fields alone, so remarks and spacing are gone. An equal count
        // shows that no component was lost or merged on the way.
        std::string rewritten;
        for (const KnownComponent& component : list.components) {
            rewritten +=
                component.address + " " + kPublicKeyType + " " + keyToBase64(component.key) + "\n";
        }
        check(parseKnownComponents(rewritten, "f").components.size() == list.components.size());
    } catch (const IdentityError&) {
    }
}

// The cache of certified components: never throws for its text, keeps one entry per address,
// and what it keeps is written out as it was read.
void certifiedCache(const std::string& text) {
    const CertifiedComponents cache = parseCertifiedComponents(text, "f");
    check(cache.entries.size() <= kMaxCertifiedComponents);
    // front() below needs at least one entry.
    if (cache.entries.empty()) return;
    // The entry passed along is already the first of the cache, so writing it must neither add an
    // entry nor change the order; the loop compares position by position.
    const CertifiedComponents again =
        parseCertifiedComponents(formatCertifiedComponents(cache, cache.entries.front()), "f");
    check(again.entries.size() == cache.entries.size());
    for (std::size_t i = 0; i < cache.entries.size(); ++i) {
        check(again.entries[i].address == cache.entries[i].address);
        check(again.entries[i].certificate == cache.entries[i].certificate);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with its length, so zero bytes inside the input reach the parsers instead of ending
    // the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The whole input goes to every parser in turn. A refusal is caught inside the function
    // concerned, so the ones after it still run.
    publicKey(text);
    privateKey(text);
    clients(text);
    authorityKeys(text);
    known(text);
    certifiedCache(text);
    return 0;
}
