/*
 * Carries out one parsed zlkey command. runCommand picks the function for it; that function reads
 * its input files, builds the text or signed bytes in memory, and looks for existing output just
 * before it writes. The signing commands parse their own signed bytes again and report from those.
 * Failures travel as exceptions, Refusal for those raised here and the library's own for the rest,
 * up to runCommand, which turns them into a message on `err` and status 1.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zlcommon/descriptor.h"
#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/revocation.h"
#include "zlidentity/validity.h"

namespace zlkey {

namespace management = com::zelto::management;

namespace {

// A refusal that has already said what to do next.
class Refusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A serials file: one serial per line; blank lines and '#' comments skipped. Bounded: the
// largest list's serials written out in decimal, with room.
constexpr long kMaxSerialsFileBytes = 24L << 20;

// lstat does not follow a symbolic link, so a link whose target is missing still counts as there.
// A failing lstat counts as absent, whatever the reason.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Refuses before anything is written when a file is there and --force was not given.
void checkReplaceable(const std::vector<std::string>& paths, bool force) {
    if (force) return;
    // The caller passes its whole set of outputs at once: for a new authority, an existing
    // FILE.pub stops the run before the private key is written.
    for (const std::string& path : paths) {
        if (exists(path)) {
            throw Refusal("cannot create " + path +
                          ": it exists already (nothing was replaced; --force replaces it)");
        }
    }
}

// The whole of a file, at most `maxBytes`, through one descriptor.
std::string readBounded(const std::string& path, const char* what, long maxBytes) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal. The fstat
    // below then refuses it, looking at the same open file that is read.
    zl::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) throw Refusal(std::string(what) + " " + path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Refusal(std::string(what) + " " + path + ": not a regular file");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal before it delivered data is tried again, not reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Refusal(std::string(what) + " " + path + ": " + std::strerror(errno));
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block, so the text passes the limit by at most one buffer of 65536
        // bytes before the refusal. A file of exactly maxBytes is accepted.
        if (text.size() > static_cast<std::size_t>(maxBytes)) {
            throw Refusal(std::string(what) + " " + path + ": larger than " +
                          std::to_string(maxBytes) + " bytes");
        }
    }
}

// A name given with -o wins. Otherwise the name comes from the public key file: "keys/a.pub" and
// "keys/a" both give "keys/a-cert.pub".
std::string certificatePath(const Options& o) {
    if (!o.output.empty()) return o.output;
    const std::string& pub = o.file;
    // More than 4 characters, so that a file named just ".pub" keeps its name in front of
    // "-cert.pub" instead of shrinking to nothing.
    const bool endsPub = pub.size() > 4 && pub.compare(pub.size() - 4, 4, ".pub") == 0;
    return (endsPub ? pub.substr(0, pub.size() - 4) : pub) + "-cert.pub";
}

// kNoExpiry marks an open end and is not a date to format, so it is tested for before
// formatUtcTime sees it.
std::string validityText(uint64_t after, uint64_t before) {
    return "from " + management::formatUtcTime(after) + " to " +
           (before == management::kNoExpiry ? std::string("forever")
                                            : management::formatUtcTime(before));
}

// Writes the private file first and the public one second. Both texts are ready and both paths
// checked before the first write, so a refusal up to that point leaves the disk as it was.
int newAuthority(const Options& o, std::ostream& out) {
    const std::string comment = o.hasComment ? o.comment : management::defaultKeyComment();
    const std::string pubPath = o.file + ".pub";
    const management::AuthorityKeyPair pair = management::AuthorityKeyPair::generate();
    // Formatted first, so that a bad comment leaves no file behind.
    const std::string publicText = management::formatAuthorityPublicKey(pair.publicKey, comment);
    // Not const, because the text is overwritten with zeros after the write, on the failing path
    // as well.
    std::string privateText = management::formatAuthorityPrivateKey(pair);
    checkReplaceable({o.file, pubPath}, o.force);
    try {
        // Mode 0600 lets the owner alone read and write the key; the public line below gets 0644.
        management::writeNewFile(o.file, privateText, 0600, o.force);
    } catch (...) {
        std::fill(privateText.begin(), privateText.end(), '\0');
        throw;
    }
    std::fill(privateText.begin(), privateText.end(), '\0');
    try {
        management::writeNewFile(pubPath, publicText, 0644, o.force);
    } catch (...) {
        ::unlink(o.file.c_str());  // no authority key left without its public line
        throw;
    }
    out << "Authority key saved in " << o.file << '\n'
        << "Public key saved in " << pubPath << '\n'
        << "Authority fingerprint: " << management::authorityFingerprint(pair.publicKey) << '\n'
        << publicText;
    return 0;
}

// Signs a client or a component key; runCommand sends just those two commands here. The fields are
// filled and checked first, then signed, and the file is written last, so a bad option or an
// unreadable key leaves no certificate behind.
int sign(const Options& o, uint64_t now, std::ostream& out) {
    management::Certificate fields;
    fields.kind = o.command == Command::kSignClient ? management::CertificateKind::kClient
                                                    : management::CertificateKind::kComponent;
    std::string problem;
    // Both ends are measured from the same `now`, so now:+30d spans exactly 30 * 86400 = 2592000
    // seconds however long the run takes.
    if (!parseValidityTime(o.validFrom, now, false, fields.validAfter, problem) ||
        !parseValidityTime(o.validTo, now, true, fields.validBefore, problem)) {
        throw Refusal("--valid: " + problem);
    }
    // An empty span is refused too: now:now gives two equal times.
    if (fields.validAfter >= fields.validBefore) {
        throw Refusal("--valid: the end " + management::formatUtcTime(fields.validBefore) +
                      " is not after the start " + management::formatUtcTime(fields.validAfter) +
                      ": give FROM before TO");
    }
    fields.serial = o.serial;
    fields.name = o.name;
    // The parser lets through just "monitor" and "admin", so what is not "admin" here is monitor.
    // For a component o.role is empty and the field gets kMonitor as a filler.
    fields.role =
        o.role == "admin" ? management::ClientRole::kAdmin : management::ClientRole::kMonitor;
    // Empty for a client, since --principals goes with --sign-component alone. A principal in
    // another spelling is refused, not rewritten, so the signed text is exactly what the user
    // typed.
    for (const std::string& principal : o.principals) {
        if (!management::isCanonicalPrincipal(principal)) {
            throw Refusal("--principals: '" + principal +
                          "' is not host:port as the known-components file writes it (lower "
                          "case, IPv6 in brackets as in [fe80::1]:15903, port 1 to 65535)");
        }
        fields.principals.push_back(principal);
    }
    // The public key file supplies two things: the key that gets signed and the comment that ends
    // the certificate's line.
    const management::PublicKeyText key = management::readPublicKeyFile(o.file);
    fields.key = key.key;
    const management::AuthorityKeyPair authority =
        management::readAuthorityKeyFile(o.authorityFile);
    std::string binary;
    try {
        // An IdentityError from the signing itself gets the "cannot sign" prefix. Those from the
        // file readers above go up to runCommand with their own text.
        binary = management::signCertificate(fields, authority);
    } catch (const management::IdentityError& e) {
        throw Refusal(std::string("cannot sign: ") + e.what());
    }
    const std::string path = certificatePath(o);
    checkReplaceable({path}, o.force);
    management::writeNewFile(path, management::formatCertificateLine(binary, key.comment), 0644,
                             o.force);
    // Parsed back from the signed bytes, so the report describes what the file holds and not what
    // was asked for.
    const management::Certificate certificate = management::parseCertificate(binary);
    out << "Certificate saved in " << path << ": " << management::describeCertificate(certificate)
        << ", valid " << validityText(certificate.validAfter, certificate.validBefore) << '\n';
    return 0;
}

// Prints the certificate even when its signature does not verify, so that the user can see which
// one it is, and fails afterwards.
int show(const Options& o, std::ostream& out) {
    const management::CertificateText text = management::readCertificateFile(o.file);
    const management::Certificate& c = text.certificate;
    // The check is given nothing but the certificate, which names its own authority. "good"
    // therefore means that this authority signed it, not that a device accepts that authority;
    // compare the fingerprint printed below for that.
    const bool good = management::verifyCertificateSignature(c);
    std::string name;
    // A quote or backslash in the name gets a backslash in front, so the end of the quoted name
    // stays clear: a"b is shown as "a\"b".
    for (const char ch : c.name) {
        if (ch == '"' || ch == '\\') name += '\\';
        name += ch;
    }
    out << o.file << ":\n"
        << "        Kind: " << management::certificateKindName(c.kind) << " certificate\n"
        << "        Key: " << management::kPublicKeyType << ' ' << management::fingerprint(c.key)
        << '\n'
        << "        Serial: " << c.serial << '\n'
        << "        Name: \"" << name << "\"\n";
    if (c.kind == management::CertificateKind::kClient) {
        out << "        Role: " << management::roleName(c.role) << '\n';
    } else {
        out << "        Principals:\n";
        for (const std::string& p : c.principals) out << "                " << p << '\n';
    }
    out << "        Valid: " << validityText(c.validAfter, c.validBefore) << '\n'
        << "        Authority: " << management::kAuthorityKeyType << ' '
        << management::authorityFingerprint(c.authority) << '\n'
        << "        Signature: " << (good ? "good" : "BAD: not the authority's") << '\n'
        << "        Fingerprint: " << management::certificateFingerprint(text.binary) << '\n';
    // Thrown after the printing, to make the exit status 1 for scripts that do not read the
    // Signature line.
    if (!good) {
        throw Refusal("certificate file " + o.file +
                      ": the signature is not its authority's (damaged or forged): sign the key "
                      "again");
    }
    return 0;
}

// Reads the serials in file order and keeps duplicates. A line such as "12 # lost laptop" gives
// 12.
std::vector<uint64_t> serialsFromFile(const std::string& path) {
    const std::string text = readBounded(path, "serials file", kMaxSerialsFileBytes);
    std::vector<uint64_t> serials;
    std::size_t at = 0;
    uint32_t number = 0;
    while (at < text.size()) {
        // Counted before blank and comment lines are skipped, so the number in a refusal is the
        // one an editor shows.
        ++number;
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline. `at` then becomes text.size() + 1, which ends the
        // loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        // Trimming '\r' as well lets files with CRLF line ends through.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const std::size_t last = line.find_last_not_of(" \t\r");
        const std::string word = line.substr(first, last + 1 - first);
        uint64_t serial = 0;
        // parseDecimal takes one spelling per number, so "007" or "+7" is refused here, as is a
        // second word on the line.
        if (!parseDecimal(word, serial)) {
            throw Refusal("serials file " + path + ": line " + std::to_string(number) +
                          ": not a serial number (one decimal number per line, # comments)");
        }
        // Tested before the push, so a file with exactly kMaxRevokedSerials serials is accepted.
        if (serials.size() >= management::kMaxRevokedSerials) {
            throw Refusal("serials file " + path + ": line " + std::to_string(number) +
                          ": more than " + std::to_string(management::kMaxRevokedSerials) +
                          " serials");
        }
        serials.push_back(serial);
    }
    return serials;
}

// Gathers serials and keys from the options and files, adds those of the old list under --update,
// signs the sum as one new list, and puts that list into the file to be written. Revoking nothing
// is allowed and gives an empty list.
int revoke(const Options& o, uint64_t now, std::ostream& out) {
    const management::AuthorityKeyPair authority =
        management::readAuthorityKeyFile(o.authorityFile);
    management::RevocationList fields;
    fields.number = o.number;
    fields.issuedAt = now;
    fields.serials = o.revokeSerials;
    for (const std::string& file : o.serialsFiles) {
        const std::vector<uint64_t> more = serialsFromFile(file);
        fields.serials.insert(fields.serials.end(), more.begin(), more.end());
    }
    for (const std::string& file : o.keyFiles) {
        fields.keys.push_back(management::readPublicKeyFile(file).key);
    }
    // The other authorities' lists of the old file stay: it may be a device's whole file.
    management::RevocationFile result;
    if (!o.updateFile.empty()) {
        const management::RevocationFile old = management::readRevocationFile(o.updateFile);
        // Looked up by the signing authority's key, because the old file may hold lists of several
        // authorities and this run can sign for one.
        const management::RevocationList* previous = old.find(authority.publicKey);
        if (previous == nullptr) {
            throw Refusal("revocation file " + o.updateFile + " holds no list of authority " +
                          management::authorityFingerprint(authority.publicKey) +
                          ": give that authority's list, or leave out --update");
        }
        // The number must grow strictly: with an old list numbered 7, --number 7 is refused and 8
        // is suggested.
        if (o.number <= previous->number) {
            throw Refusal("--number " + std::to_string(o.number) +
                          " is not greater than the old list's " +
                          std::to_string(previous->number) + ": give --number " +
                          std::to_string(previous->number + 1) + " or more");
        }
        // Old entries are carried over, so an update adds revocations and drops none. The number
        // and the issue time are the new ones.
        fields.serials.insert(fields.serials.end(), previous->serials.begin(),
                              previous->serials.end());
        fields.keys.insert(fields.keys.end(), previous->keys.begin(), previous->keys.end());
        // Starts from the whole old file; the loop below then swaps in the new list for this
        // authority.
        result = old;
    }
    std::string binary;
    try {
        binary = management::signRevocationList(fields, authority);
    } catch (const management::IdentityError& e) {
        throw Refusal(std::string("cannot sign: ") + e.what());
    }
    // The signed bytes are parsed again to get the list that is stored and reported.
    management::RevocationList list = management::parseRevocationList(binary);
    bool replaced = false;
    // Replacing in place keeps the order of the lists. Without --update `result` has no lists, so
    // the new one is appended after the loop.
    for (management::RevocationList& entry : result.lists) {
        if (entry.authority == list.authority) {
            entry = list;
            replaced = true;
        }
    }
    if (!replaced) result.lists.push_back(list);
    // Naming the --update file as -o also needs --force, since that file exists.
    checkReplaceable({o.output}, o.force);
    const std::string bytes = management::serializeRevocationFile(result);
    if (o.force) {
        management::writeRevocationFile(o.output, bytes);
    } else {
        management::writeNewFile(o.output, bytes, 0644, false);
    }
    out << "Revocation list " << list.number << " of authority "
        << management::authorityFingerprint(list.authority) << " saved in " << o.output << ": "
        << list.serials.size() << " serials, " << list.keys.size() << " keys, issued "
        << management::formatUtcTime(list.issuedAt) << '\n';
    return 0;
}

// Checks no signature itself: the words "every signature good" rest on readRevocationFile refusing
// a file that has a bad one. Keep that in mind when changing the reader.
int showRevocations(const Options& o, std::ostream& out) {
    const management::RevocationFile file = management::readRevocationFile(o.file);
    out << o.file << ": " << file.lists.size() << (file.lists.size() == 1 ? " list" : " lists")
        << ", every signature good\n";
    for (const management::RevocationList& list : file.lists) {
        out << "        Authority: " << management::kAuthorityKeyType << ' '
            << management::authorityFingerprint(list.authority) << '\n'
            << "        Number: " << list.number << '\n'
            << "        Issued: " << management::formatUtcTime(list.issuedAt) << '\n'
            << "        Serials (" << list.serials.size() << "):\n";
        for (const uint64_t serial : list.serials) out << "                " << serial << '\n';
        out << "        Keys (" << list.keys.size() << "):\n";
        for (const management::IdentityKey& key : list.keys) {
            out << "                " << management::kPublicKeyType << ' '
                << management::fingerprint(key) << '\n';
        }
    }
    return 0;
}

// Prints one line for any of the five text files zlkey knows. The first word picks the reader,
// which then opens the file again and does the real parsing.
int printFingerprint(const Options& o, std::ostream& out) {
    // The type word tells which reader: the private ones check who may read the file.
    const std::string head = readBounded(o.file, "file", 1L << 20);
    // Without a separator `end` is npos and substr takes the whole text. An empty file gives an
    // empty type, which ends in the refusal below.
    const std::size_t end = head.find_first_of(" \t\r\n");
    const std::string type = head.substr(0, end);
    // Whole words are compared, not prefixes: "zelto-x25519" also begins the private key and
    // certificate type words.
    if (type == management::kPublicKeyType) {
        const management::PublicKeyText key = management::readPublicKeyFile(o.file);
        out << management::fingerprint(key.key) << ' ' << key.comment << " (" << type << ")\n";
    } else if (type == management::kPrivateKeyType) {
        // The fingerprint is that of the public half, so nothing of the private key is printed.
        out << management::fingerprint(management::readPrivateKeyFile(o.file).publicKey) << " ("
            << type << ")\n";
    } else if (type == management::kAuthorityKeyType) {
        const management::AuthorityPublicKeyText key =
            management::readAuthorityPublicKeyFile(o.file);
        out << management::authorityFingerprint(key.key) << ' ' << key.comment << " (" << type
            << ")\n";
    } else if (type == management::kAuthorityPrivateKeyType) {
        out << management::authorityFingerprint(management::readAuthorityKeyFile(o.file).publicKey)
            << " (" << type << ")\n";
    } else if (type == management::kCertificateType) {
        // Two fingerprints: first the certified key's, which matches the line for its public key
        // file, then the certificate's own.
        const management::CertificateText cert = management::readCertificateFile(o.file);
        out << management::fingerprint(cert.certificate.key) << ' ' << cert.comment << " (" << type
            << ", certificate " << management::certificateFingerprint(cert.binary) << ")\n";
    } else {
        throw Refusal("file " + o.file +
                      ": not a key, authority or certificate file (it begins with none of "
                      "zelto-x25519, zelto-x25519-private, zelto-ed25519, "
                      "zelto-ed25519-authority-private, zelto-x25519-cert)");
    }
    return 0;
}

}  // namespace

// Expects options that parseArguments has accepted. Help and version are answered in zl_main
// before this is called; a command without a case here returns 1 with no message.
int runCommand(const Options& o, uint64_t now, std::ostream& out, std::ostream& err) {
    try {
        switch (o.command) {
            case Command::kNewAuthority:
                return newAuthority(o, out);
            case Command::kSignClient:
            case Command::kSignComponent:
                return sign(o, now, out);
            case Command::kShow:
                return show(o, out);
            case Command::kRevoke:
                return revoke(o, now, out);
            case Command::kShowRevocations:
                return showRevocations(o, out);
            case Command::kFingerprint:
                return printFingerprint(o, out);
            default:
                return 1;
        }
    } catch (const std::exception& e) {
        // Flushed first, so that on a shared terminal the certificate printed by `show` comes
        // before the refusal about it.
        out.flush();
        err << "zlkey: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace zlkey
