// The identity key files on disk (formats in identity.h and docs/keys.md): reading a
// private key file that only its owner may read, the public key and list files, and writing a
// new key pair without replacing anything. Every error is a std::runtime_error whose text names
// the file ("key file /x: permissions 0644 are too open: ...").
#pragma once

#include <string>

#include <sys/types.h>

#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"
#include "zlidentity/revocation.h"

namespace com {
namespace zelto {
namespace management {

// The largest public key, clients or known-components file read: room for kMaxListedKeys lines
// of a usual length, with comments.
constexpr long kMaxIdentityFileBytes = 1L << 20;

// A private key file: a regular file, not a symbolic link, that neither group nor others may
// access.
IdentityKeyPair readPrivateKeyFile(const std::string& path);

PublicKeyText readPublicKeyFile(const std::string& path);
AcceptedClients readAcceptedClientsFile(const std::string& path);

// The public key file name that goes with a private key file.
std::string publicKeyPath(const std::string& privateKeyPath);

// The comment of a public key when none is given: "user@host" of the one running the tool, as
// ssh-keygen writes it.
std::string defaultKeyComment();

// Writes `pair` to `path` (mode 0600) and its public key with `comment` to publicKeyPath(path)
// (mode 0644). Neither file may exist: nothing is replaced, and when the second cannot be made
// the first is removed again.
void writeKeyPairFiles(const std::string& path, const IdentityKeyPair& pair,
                       const std::string& comment);

// An authority's private key file: refused as readPrivateKeyFile refuses (a link, a file group
// or others may access, a public key that is not the seed's).
AuthorityKeyPair readAuthorityKeyFile(const std::string& path);
AuthorityPublicKeyText readAuthorityPublicKeyFile(const std::string& path);

// A certificate file: one line "zelto-x25519-cert <base64> [comment]". Not verified: see
// certificate.h.
CertificateText readCertificateFile(const std::string& path);

// A revocation file (binary, at most kMaxRevocationFileBytes), read through one descriptor; every
// list verified (revocation.h). `missingIsEmpty`: a file that does not exist holds no list.
RevocationFile readRevocationFile(const std::string& path, bool missingIsEmpty = false);

// Replaces (or creates) `path` with `bytes` so that a reader sees the old file or the new one,
// whole, even across a power loss: a temporary file in the same folder, synced, renamed over
// the name, and the folder synced. The folder is opened once and every step goes through its
// descriptor. The new file has exactly `mode`. A link at `path` is replaced, never followed.
void replaceFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

// A revocation file written as replaceFileAtomically does (mode 0644), once `bytes` reads back
// as a revocation file: nothing unreadable is ever put in place.
void writeRevocationFile(const std::string& path, const std::string& bytes);

// Writes `bytes` to a new file `path` with exactly `mode`; with `replace` an existing file is
// replaced atomically, else it is refused ("it exists already (nothing was replaced)").
void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode, bool replace);

}  // namespace management
}  // namespace zelto
}  // namespace com
