// --generate-key: makes an identity key pair (docs/keys.md) in two new files, prints the
// fingerprint and the public key line, and contacts no component.
#pragma once

#include <iosfwd>
#include <string>

// The comment of a public key when none is given: "user@host" of the one running the tool.
std::string defaultKeyComment();

// Writes the key pair to options.generateKeyFile and its .pub, with options.keyComment or the
// default comment. Reports to `out`, failures to `err`; the exit status (0, or 2 when nothing
// was made).
int generateKeyFiles(std::ostream& out, std::ostream& err);
