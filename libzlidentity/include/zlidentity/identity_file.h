// The identity key files on disk (formats in identity.h and docs/keys.md): reading a
// private key file that only its owner may read, the public key and list files, and writing a
// new key pair without replacing anything. Every error is a std::runtime_error whose text names
// the file ("key file /x: permissions 0644 are too open: ...").
#pragma once

#include <string>

#include "zlidentity/identity.h"
#include "zlidentity/known_components_list.h"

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

// Writes `pair` to `path` (mode 0600) and its public key with `comment` to publicKeyPath(path)
// (mode 0644). Neither file may exist: nothing is replaced, and when the second cannot be made
// the first is removed again.
void writeKeyPairFiles(const std::string& path, const IdentityKeyPair& pair,
                       const std::string& comment);

}  // namespace management
}  // namespace zelto
}  // namespace com
