/*
 * Turns certificates into their signed binary form and one-line text form, and reads both back.
 * signedPart() lays out the fields; signCertificate() signs them behind a context string and
 * passes the result through parseCertificate(), which holds the full set of field rules.
 * Verification builds the signed bytes again from the parsed fields, so writer and parser must
 * stay exact inverses: a change to the layout has to be made in both. Parsing checks neither the
 * signature nor the current time, so a caller has to do that separately. Refusals are thrown as
 * IdentityError, except that verification answers false.
 */
#include "zlidentity/certificate.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "binary_io.h"
#include "identity_text.h"
#include "zlidentity/validity.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// Written and compared without a terminating zero, so kCertificateMagic must hold at least this
// many characters.
constexpr std::size_t kMagicBytes = 8;
// A certificate line: the base64 of the largest certificate and a comment, with room.
constexpr std::size_t kMaxCertificateLineBytes = 24576;

// Upper case is left out on purpose of having one spelling per host: certificatePrincipal() lowers
// it first, while a parsed principal containing it is refused. The colon and the percent sign
// belong to IPv6 addresses and their zones, as in fe80::1%eth0, and count only inside brackets.
bool isHostCharacter(char c, bool bracketed) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
        return true;
    }
    return bracketed && (c == ':' || c == '%');
}

// 1 to 65535 in decimal digits with no leading zero, else 0.
uint16_t canonicalPort(const std::string& text) {
    // Five digits at most keep the value to 99999, so the sum below cannot overflow. "65536"
    // passes here and fails the range test at the end; "05903" fails here for its leading zero.
    if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

bool canonicalHost(const std::string& host, bool bracketed) {
    if (host.empty()) return false;
    // Brackets without a colon are refused, so "[a]:1" is not a second spelling of "a:1". Beyond
    // this the check covers characters, not whether an address is well formed.
    if (bracketed && host.find(':') == std::string::npos) return false;
    return std::all_of(host.begin(), host.end(),
                       [bracketed](char c) { return isHostCharacter(c, bracketed); });
}

// Magic to authority: what the signature covers, after the context.
std::string signedPart(const Certificate& c) {
    // Guards the two-byte length field: 65537 would be written as 1. Names over the lower limit in
    // the message but within 65535 are written here and refused by parseCertificate().
    if (c.name.size() > 0xffff) {
        throw IdentityError("the name is longer than " + std::to_string(kMaxCertificateNameBytes) +
                            " bytes");
    }
    // The count has one byte. Forty principals fit and are left to the parser, while 256 would be
    // written as 0.
    if (c.principals.size() > 0xff) {
        throw IdentityError("the certificate lists " + std::to_string(c.principals.size()) +
                            " principals (at most " + std::to_string(kMaxPrincipals) + ")");
    }
    std::string out(kCertificateMagic, kMagicBytes);
    binary_io::putUint(out, static_cast<uint8_t>(c.kind), 1);
    binary_io::putBytes(out, c.key);
    binary_io::putUint(out, c.serial, 8);
    binary_io::putUint(out, c.validAfter, 8);
    binary_io::putUint(out, c.validBefore, 8);
    // A component gets role 0 whatever c.role holds, so that field has no influence on a
    // component's signed bytes. The parser insists on the same 0.
    const uint8_t role = c.kind == CertificateKind::kComponent ? 0
                         : c.role == ClientRole::kAdmin        ? 2
                                                               : 1;
    binary_io::putUint(out, role, 1);
    binary_io::putUint(out, c.name.size(), 2);
    out += c.name;
    binary_io::putUint(out, c.principals.size(), 1);
    for (const std::string& principal : c.principals) {
        // The length goes into one byte, and an empty principal is one the parser refuses.
        // Spelling is not checked here: "Host:1" is written and then refused when
        // signCertificate() parses its own output.
        if (principal.empty() || principal.size() > kMaxPrincipalBytes) {
            throw IdentityError("principal " + identity_text::quoted(principal) +
                                " is not 1 to 255 bytes long");
        }
        binary_io::putUint(out, principal.size(), 1);
        out += principal;
    }
    // The signer's key is part of the signed bytes, so replacing it changes the message as well as
    // the key the signature is checked with.
    binary_io::putBytes(out, c.authority);
    return out;
}

// The context and a zero byte go in front of the fields but are not stored in the certificate.
// Signer and verifier both call this, since a signature over the bare fields would not verify.
std::string signingInput(const std::string& signedBytes) {
    std::string input(kCertificateSigningContext);
    input.push_back('\0');
    return input + signedBytes;
}

// Role 0 is refused too: it is the component's value, and taking it as monitor would give one role
// two encodings.
ClientRole clientRole(uint8_t value) {
    if (value != 1 && value != 2) {
        throw IdentityError("the client certificate's role is " + std::to_string(value) +
                            " (1 monitor, 2 admin)");
    }
    return value == 2 ? ClientRole::kAdmin : ClientRole::kMonitor;
}

// Needs c.kind to be set already, because the permitted count depends on it: 0 for a client, 1 to
// kMaxPrincipals for a component. Appends to c.principals, which has to start empty for the
// positions in the messages to be right.
void readPrincipals(binary_io::Reader& in, Certificate& c) {
    const auto count = static_cast<std::size_t>(in.uint(1, "principal count"));
    if (c.kind == CertificateKind::kClient && count != 0) {
        throw IdentityError("the client certificate lists " + std::to_string(count) +
                            " principals (none for a client)");
    }
    if (c.kind == CertificateKind::kComponent && (count < 1 || count > kMaxPrincipals)) {
        throw IdentityError("the component certificate lists " + std::to_string(count) +
                            " principals (1 to " + std::to_string(kMaxPrincipals) + ")");
    }
    // Counts from 1 because i is the position shown in the messages.
    for (std::size_t i = 1; i <= count; ++i) {
        const auto length = static_cast<std::size_t>(in.uint(1, "principals"));
        if (length == 0) throw IdentityError("principal " + std::to_string(i) + " is empty");
        std::string principal(reinterpret_cast<const char*>(in.take(length, "principals")), length);
        if (!isCanonicalPrincipal(principal)) {
            throw IdentityError("principal " + std::to_string(i) + " " +
                                identity_text::quoted(principal) +
                                " is not host:port as the known-components file writes it (lower "
                                "case, IPv6 in brackets, port 1 to 65535)");
        }
        // A linear search for each entry is cheap, as the count was limited above. The index found
        // starts at 0, hence the + 1: a fourth entry equal to the first reports "principal 4
        // repeats principal 1".
        const auto same = std::find(c.principals.begin(), c.principals.end(), principal);
        if (same != c.principals.end()) {
            throw IdentityError("principal " + std::to_string(i) + " repeats principal " +
                                std::to_string(same - c.principals.begin() + 1));
        }
        c.principals.push_back(std::move(principal));
    }
}

}  // namespace

const char* certificateKindName(CertificateKind kind) {
    return kind == CertificateKind::kComponent ? "component" : "client";
}

// Brings a host as a user may type it into the one form isCanonicalPrincipal() takes:
// "[FE80::1%eth0]" with port 65535 becomes "[fe80::1%eth0]:65535". Principals are compared as
// plain strings, so two spellings of one address would otherwise not match.
std::string certificatePrincipal(const std::string& host, uint16_t port) {
    std::string name = host;
    // Lowers ASCII letters alone, independent of the locale. Other bytes stay as they are and fail
    // the character check below.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // Brackets come off here and go back on below if the host has a colon, so "fe80::1" and
    // "[fe80::1]" give the same result. "[]" is too short to be stripped and is refused for its
    // brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    const bool bracketed = name.find(':') != std::string::npos;
    if (!canonicalHost(name, bracketed)) {
        throw IdentityError("the host " + identity_text::quoted(host) +
                            " cannot be a principal (letters, digits and .-_, or an IPv6 address)");
    }
    if (port == 0) throw IdentityError("port 0 cannot be a principal's (1 to 65535)");
    return (bracketed ? "[" + name + "]" : name) + ":" + std::to_string(port);
}

// Accepts a principal already in canonical form and changes nothing, unlike
// certificatePrincipal(). Host and port are split first and then judged separately.
bool isCanonicalPrincipal(const std::string& text) {
    if (text.empty() || text.size() > kMaxPrincipalBytes) return false;
    std::string host;
    std::string port;
    bool bracketed = false;
    if (text[0] == '[') {
        // The port starts after the first "]:". In "[::1]:1:" that leaves "1:", which is refused
        // as a port, and "[::1]" has no such mark at all.
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        bracketed = true;
    } else {
        // Splitting at the last colon turns "::1:1" into host "::1" and port "1". The host then
        // fails, since a colon is not allowed outside brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return canonicalHost(host, bracketed) && canonicalPort(port) != 0;
}

// Returns the finished binary. The authority and signature in the given fields are ignored and
// replaced by those of the signing pair.
std::string signCertificate(const Certificate& fields, const AuthorityKeyPair& authority) {
    Certificate c = fields;
    // Must come before signedPart(), which writes the authority into the bytes to be signed.
    c.authority = authority.publicKey;
    const std::string body = signedPart(c);
    c.signature = authority.sign(signingInput(body));
    std::string binary = body;
    binary_io::putBytes(binary, c.signature);
    parseCertificate(binary);  // refuses, before anyone sees it, what no reader would take
    return binary;
}

// Writes the signature the certificate already holds and makes no new one. For a certificate that
// came from parseCertificate() this gives back the same bytes.
std::string serializeCertificate(const Certificate& certificate) {
    std::string binary = signedPart(certificate);
    binary_io::putBytes(binary, certificate.signature);
    return binary;
}

// Reads the fields in the order signedPart() writes them and throws at the first one that breaks a
// rule. Success means well formed; the signature is still unchecked.
Certificate parseCertificate(const std::string& binary) {
    if (binary.size() > kMaxCertificateBytes) {
        throw IdentityError("the certificate is larger than " +
                            std::to_string(kMaxCertificateBytes) + " bytes");
    }
    binary_io::Reader in(reinterpret_cast<const uint8_t*>(binary.data()), binary.size(),
                         "the certificate");
    // take() throws when fewer than eight bytes are left, so the comparison does not run past a
    // short input.
    if (std::memcmp(in.take(kMagicBytes, "magic"), kCertificateMagic, kMagicBytes) != 0) {
        throw IdentityError(std::string("the certificate does not begin with ") +
                            kCertificateMagic);
    }
    Certificate c;
    const auto kind = static_cast<uint8_t>(in.uint(1, "kind"));
    if (kind != 1 && kind != 2) {
        throw IdentityError("unknown certificate kind " + std::to_string(kind) +
                            " (1 client, 2 component)");
    }
    c.kind = static_cast<CertificateKind>(kind);
    in.bytes(c.key, "key");
    c.serial = in.uint(8, "serial");
    c.validAfter = in.uint(8, "validAfter");
    c.validBefore = in.uint(8, "validBefore");
    // Equal times are refused as well, as a window of no length.
    if (c.validAfter >= c.validBefore) {
        throw IdentityError("the certificate's validity ends (validBefore " +
                            formatUtcTime(c.validBefore) + ") before it begins (validAfter " +
                            formatUtcTime(c.validAfter) + ")");
    }
    // The meaning of this byte depends on the kind read earlier. For a component it must be 0, and
    // c.role keeps its initial value.
    const auto role = static_cast<uint8_t>(in.uint(1, "role"));
    if (c.kind == CertificateKind::kClient) {
        c.role = clientRole(role);
    } else if (role != 0) {
        throw IdentityError("the component certificate's role is " + std::to_string(role) +
                            " (0 for a component)");
    }
    // The length is judged before any name bytes are taken, so 1025 is reported as too long even
    // when the input is shorter than that.
    const auto nameLength = static_cast<std::size_t>(in.uint(2, "name length"));
    if (nameLength < 1 || nameLength > kMaxCertificateNameBytes) {
        throw IdentityError("the name is " + std::to_string(nameLength) + " bytes long (1 to " +
                            std::to_string(kMaxCertificateNameBytes) + ")");
    }
    c.name.assign(reinterpret_cast<const char*>(in.take(nameLength, "name")), nameLength);
    // UTF-8 comes first, so the search for control characters works on well-formed text. It also
    // has to find those of two bytes, such as C2 9B.
    if (!identity_text::isUtf8(c.name)) throw IdentityError("the name is not UTF-8");
    if (identity_text::hasAnyControlCharacter(c.name)) {
        throw IdentityError("the name holds a control character");
    }
    readPrincipals(in, c);
    in.bytes(c.authority, "authority");
    in.bytes(c.signature, "signature");
    // The signature covers the fields and not what follows them, so extra bytes would give one
    // certificate several binaries that all verify, each with its own fingerprint.
    if (in.remaining() != 0) {
        throw IdentityError(std::to_string(in.remaining()) + " bytes follow the signature");
    }
    return c;
}

// Checks against the key in the certificate's own authority field. True therefore means that the
// holder of that key signed these fields; whether that authority is accepted is for the caller to
// decide.
bool verifyCertificateSignature(const Certificate& certificate) {
    std::string input;
    try {
        input = signingInput(signedPart(certificate));
    } catch (const IdentityError&) {
        // Fields that cannot be encoded, such as an empty principal, cannot have been signed, so
        // they count as a failed signature and no exception leaves this function.
        return false;
    }
    return verifySignature(certificate.authority, input.data(), input.size(),
                           certificate.signature);
}

std::string certificateToBase64(const std::string& binary) {
    std::string out(sodium_base64_encoded_len(binary.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&out[0], out.size(), reinterpret_cast<const unsigned char*>(binary.data()),
                      binary.size(), sodium_base64_VARIANT_ORIGINAL);
    // libsodium's length includes a terminating zero, which is dropped from the string here.
    out.resize(out.size() - 1);
    return out;
}

namespace {

// A character of the standard base64 alphabet's value (-1 for any other).
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string certificateFromBase64(const std::string& text) {
    // The length of the largest certificate's base64 without the terminating zero: 16384 bytes
    // make 5462 groups of four, or 21848 characters. Longer text is refused before anything is
    // allocated or decoded.
    const std::size_t maxText =
        sodium_base64_encoded_len(kMaxCertificateBytes, sodium_base64_VARIANT_ORIGINAL) - 1;
    if (text.size() > maxText) {
        throw IdentityError("the certificate's base64 is longer than " + std::to_string(maxText) +
                            " characters");
    }
    // Room for three bytes per full group of four and three more for an incomplete one. The real
    // length comes back in decoded.
    std::string binary(text.size() / 4 * 3 + 3, '\0');
    std::size_t decoded = 0;
    // Empty text would decode to nothing without an error, so it is refused separately. The first
    // nullptr names no characters to skip, so spaces and line breaks are errors; with the second
    // one libsodium fails if any text is left over.
    if (text.empty() || sodium_base642bin(reinterpret_cast<unsigned char*>(&binary[0]),
                                          binary.size(), text.data(), text.size(), nullptr,
                                          &decoded, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw IdentityError("the certificate is not standard base64 with padding");
    }
    binary.resize(decoded);
    // One certificate, one text: the low bits of the last character before the padding, which
    // carry no byte, must be zero. (Checked here rather than by encoding the binary again and
    // comparing: that cost as much as the decoding, on every certificate a component reads.)
    const std::size_t padding = text.size() - 1 - text.find_last_not_of('=');
    // With one "=" the last character carries two unused bits, with two it carries four. "AQI="
    // ends in I, value 8, whose low two bits are clear; "AQJ=" ends in J, value 9, and 9 & 3 is 1,
    // so it is refused.
    const unsigned unusedBits = padding == 1 ? 0x03 : padding == 2 ? 0x0f : 0;
    if (padding > 2 ||
        (unusedBits != 0 && (base64Value(text[text.size() - 1 - padding]) & unusedBits) != 0)) {
        throw IdentityError("the certificate is not standard base64 with padding");
    }
    return binary;
}

// The comment is checked first, since a line break in it would split the line in two. The binary
// is encoded as given, without being parsed.
std::string formatCertificateLine(const std::string& binary, const std::string& comment) {
    identity_text::checkComment(comment);
    std::string line = std::string(kCertificateType) + " " + certificateToBase64(binary);
    if (!comment.empty()) line += " " + comment;
    return line + "\n";
}

// Reads what formatCertificateLine() writes; the closing newline and the comment may be missing.
// The decoded bytes are returned next to the parsed fields, ready for certificateFingerprint(),
// which works on the binary.
CertificateText parseCertificateLine(const std::string& text) {
    const std::string line =
        identity_text::singleLine(text, "the certificate line", kMaxCertificateLineBytes);
    const std::vector<std::string> fields = identity_text::splitFields(line, 3);
    if (fields.empty()) throw IdentityError("holds no certificate");
    if (fields[0] != kCertificateType) {
        throw IdentityError("unknown certificate type " + identity_text::quoted(fields[0]) + " (" +
                            kCertificateType + ")");
    }
    if (fields.size() < 2) throw IdentityError("no certificate after the type");
    CertificateText result;
    result.binary = certificateFromBase64(fields[1]);
    result.certificate = parseCertificate(result.binary);
    if (fields.size() == 3) result.comment = fields[2];
    identity_text::checkComment(result.comment);
    return result;
}

// Hashes the whole binary, signature included, so two certificates for the same key have different
// fingerprints if any other field differs. The 32-byte digest gives 43 characters without padding,
// 50 with the prefix.
std::string certificateFingerprint(const std::string& binary) {
    const Digest digest = sha256(binary.data(), binary.size());
    std::string out(
        sodium_base64_encoded_len(digest.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(&out[0], out.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(out.size() - 1);
    return "SHA256:" + out;
}

std::string describeCertificate(const Certificate& certificate) {
    std::string name;
    for (const char c : certificate.name) {
        // Quotes and backslashes are escaped so that a name cannot close its own quotation and
        // imitate the text after it. Control characters are not handled here; parseCertificate()
        // has already refused names that hold them.
        if (c == '"' || c == '\\') name += '\\';
        name += c;
    }
    const char* what =
        certificate.kind == CertificateKind::kComponent ? "component" : roleName(certificate.role);
    return "serial " + std::to_string(certificate.serial) + " \"" + name + "\" (" + what +
           ") by authority " + authorityFingerprint(certificate.authority);
}

}  // namespace management
}  // namespace zelto
}  // namespace com
