// The runs on identity key files (docs/keys.md) that contact no component: --generate-key makes
// a key pair in two new files, --fingerprint shows what an existing one holds; both print the
// fingerprint and the public key line.
#pragma once

#include <iosfwd>
#include <string>

// Writes the key pair to options.generateKeyFile and its .pub, with options.keyComment or the
// default comment; a missing folder of the file (~/.zelto) is made first with mode 0700, as
// ssh-keygen makes ~/.ssh, but no folder above it. Reports to `out`, failures to `err`; the exit
// status (0, or 2 when nothing was made).
int generateKeyFiles(std::ostream& out, std::ostream& err);

// Prints the fingerprint and the public key line of options.fingerprintFile, a private or a
// public key file, for comparing keys out of band. A private key file is read only when no one
// but its owner may read it, as when it is used. Reports to `out`, failures to `err`; the exit
// status (0, or 2 when the file cannot be read).
int printKeyFingerprint(std::ostream& out, std::ostream& err);
