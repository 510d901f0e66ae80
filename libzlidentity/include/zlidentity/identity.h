// Identity keys of the management port: a static X25519 key pair per component and per client,
// the text forms of its files (docs/keys.md), a component's list of accepted clients and a
// client's list of known components. Pure code over text; the files themselves are read and
// written by identity_file.h, the key's base64 and fingerprint are the wire's (zlwire/key_text.h).
//
// Every parser throws IdentityError with a text that says what is wrong and, in the list files,
// on which line ("line 3: unknown role 'root' (monitor or admin)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlwire/key_text.h"

namespace com {
namespace zelto {
namespace management {

// The type tag in front of every public key, and the first word of a private key file.
constexpr char kPublicKeyType[] = "zelto-x25519";
constexpr char kPrivateKeyType[] = "zelto-x25519-private";
// The first word of an authority line, in a clients file and in a known-components file alike.
constexpr char kCertAuthorityMarker[] = "@cert-authority";

// Limits on what a file may make the parsers hold. A line is far longer than any real one (a
// key is 44 characters); the comment is what an operator types, and ends up in log lines.
constexpr std::size_t kMaxIdentityLineBytes = 4096;
constexpr std::size_t kMaxKeyCommentBytes = 1024;
// Entries of one clients or known-components file: far more than a fleet holds, few enough that
// a key lookup stays cheap.
constexpr std::size_t kMaxListedKeys = 10000;

class IdentityError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A public key file: one line "zelto-x25519 <base64> <comment>", LF-terminated. The comment is
// free text (spaces allowed), may be empty, and may hold no control character.
struct PublicKeyText {
    IdentityKey key{};
    std::string comment;
};
std::string formatPublicKey(const IdentityKey& key, const std::string& comment);
PublicKeyText parsePublicKey(const std::string& text);

// A private key file: one line "zelto-x25519-private <base64 private> <base64 public>". The
// public key is there so that a damaged or edited file is detected: it must belong to the
// private one.
std::string formatPrivateKey(const IdentityKeyPair& pair);
IdentityKeyPair parsePrivateKey(const std::string& text);

// A component's list of accepted clients: "<role> zelto-x25519 <base64> <name>" per line.
enum class ClientRole { kMonitor, kAdmin };
const char* roleName(ClientRole role);

struct AcceptedClient {
    ClientRole role = ClientRole::kMonitor;
    IdentityKey key{};
    std::string name;
    std::string fingerprint;
    uint32_t line = 0;  // where it stands in the file, for messages
};

// An authority trusted to certify clients: "@cert-authority <roles> zelto-ed25519 <base64>
// <name>", roles "monitor", "admin" or "monitor,admin": the roles its certificates may grant
// here.
struct ClientAuthority {
    IdentityKey key{};  // the authority's Ed25519 public key
    bool mayGrantMonitor = false;
    bool mayGrantAdmin = false;
    std::string name;
    std::string fingerprint;
    uint32_t line = 0;
    bool mayGrant(ClientRole role) const {
        return role == ClientRole::kAdmin ? mayGrantAdmin : mayGrantMonitor;
    }
};
// Authority lines of one clients file; they count toward kMaxListedKeys as well.
constexpr std::size_t kMaxClientAuthorities = 16;

struct AcceptedClients {
    std::vector<AcceptedClient> clients;       // in file order
    std::vector<ClientAuthority> authorities;  // in file order
    // The entry of `key`; null when it is not listed. Valid while this value lives unchanged.
    const AcceptedClient* find(const IdentityKey& key) const;
    // The authority line of `authority`; null when there is none. Same lifetime.
    const ClientAuthority* findAuthority(const IdentityKey& authority) const;
};
AcceptedClients parseAcceptedClients(const std::string& text);

}  // namespace management
}  // namespace zelto
}  // namespace com
