/*
 * Tests the certificate format from both ends: the exact bytes that are signed, and the exact
 * message for input that breaks a rule. Two sets of sample fields, a client's and a component's,
 * are signed with authorities from fixedAuthority(), then parsed back, damaged at known offsets or
 * wrapped in text. An independent encoder and a direct libsodium call stand beside the library's
 * own code, so an error shared by its writer and reader would still show. Changing the sample
 * names or principals shifts the offsets that the malformed-field test relies on.
 */
#include "zlidentity/certificate.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity_test_util.h"
#include "zlidentity/authority.h"

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;
using test::fixedAuthority;
using test::fixedKey;

// Valid from 2027-01-01 to 2028-01-01 UTC, dates that appear in the expected messages below. The É
// takes two bytes in UTF-8, so the name is 10 bytes long with 9 characters, which also tests that
// lengths are counted in bytes.
Certificate clientFields() {
    Certificate c;
    c.kind = CertificateKind::kClient;
    c.key = fixedKey(7);
    c.serial = 17;
    c.validAfter = 1798761600;
    c.validBefore = 1830297600;
    c.role = ClientRole::kAdmin;
    c.name = "Ann Émile";
    return c;
}

// The name has 10 bytes like the client's, so both samples share the same offsets up to the
// principal count. Role is not set, as a component has none.
Certificate componentFields() {
    Certificate c;
    c.kind = CertificateKind::kComponent;
    c.key = fixedKey(9);
    c.serial = 18;
    c.validAfter = 1798761600;
    c.validBefore = kNoExpiry;
    c.name = "gateway 01";
    // One principal of each form: a host name, an IPv6 address in brackets and an IPv4 address.
    // Their lengths of 24, 15 and 14 bytes fix the offsets after the count.
    c.principals = {"gw-1.plant.example:15903", "[fe80::1]:15903", "10.0.0.1:15903"};
    return c;
}

// The bytes the documented table gives, written out here field by field.
std::string documentedSigningInput(const Certificate& c, const AuthorityKey& authority) {
    // The context has 25 characters and the zero byte makes 26, which is where the certificate's
    // own bytes begin. The zero is added as a character because inside the literal it would end
    // the string.
    std::string out = std::string("zl-management certificate") + '\0' + "zlcert01";
    // Big-endian, highest byte first: serial 17 in eight bytes is seven zero bytes and then 0x11.
    // It does not use binary_io, so a mistake there would show up as a difference.
    const auto be = [&out](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    out.push_back(static_cast<char>(c.kind));
    out.append(reinterpret_cast<const char*>(c.key.data()), 32);
    be(c.serial, 8);
    be(c.validAfter, 8);
    be(c.validBefore, 8);
    // Restates the role byte as 2 for an admin, 1 for a monitor and 0 for a component, separately
    // from the choice made in signedPart().
    const int role =
        c.kind == CertificateKind::kClient ? (c.role == ClientRole::kAdmin ? 2 : 1) : 0;
    out.push_back(static_cast<char>(role));
    be(c.name.size(), 2);
    out += c.name;
    out.push_back(static_cast<char>(c.principals.size()));
    for (const std::string& p : c.principals) {
        out.push_back(static_cast<char>(p.size()));
        out += p;
    }
    out.append(reinterpret_cast<const char*>(authority.data()), 32);
    return out;
}

// Signs and parses both samples and compares them field by field. The authority is compared with
// the signing pair, since the samples leave it for signCertificate() to fill in.
TEST(Certificate, BothKindsRoundTripAndAreSignedOverExactlyTheDocumentedBytes) {
    const AuthorityKeyPair authority = fixedAuthority(1);
    for (const Certificate& fields : {clientFields(), componentFields()}) {
        const std::string binary = signCertificate(fields, authority);
        const Certificate c = parseCertificate(binary);
        EXPECT_EQ(c.kind, fields.kind);
        EXPECT_EQ(c.key, fields.key);
        EXPECT_EQ(c.serial, fields.serial);
        EXPECT_EQ(c.validAfter, fields.validAfter);
        EXPECT_EQ(c.validBefore, fields.validBefore);
        EXPECT_EQ(c.role, fields.role);
        EXPECT_EQ(c.name, fields.name);
        EXPECT_EQ(c.principals, fields.principals);
        EXPECT_EQ(c.authority, authority.publicKey);
        EXPECT_TRUE(verifyCertificateSignature(c));
        // The parsed fields must give back the same bytes, because verification rebuilds the
        // signed bytes from them and does not keep the original input.
        EXPECT_EQ(serializeCertificate(c), binary);

        // Below, 26 skips the context and its zero byte, which are signed but not stored, and 64
        // is the length of the signature at the end.
        const std::string input = documentedSigningInput(fields, authority.publicKey);
        // The binary is the signed bytes after the context, then the signature.
        EXPECT_EQ(binary.substr(0, binary.size() - 64), input.substr(26));
        // Calls libsodium directly with the independently built input. Verifying through the
        // library alone would still succeed if signer and verifier shared the same wrong layout.
        EXPECT_EQ(crypto_sign_verify_detached(
                      reinterpret_cast<const unsigned char*>(binary.data() + binary.size() - 64),
                      reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                      authority.publicKey.data()),
                  0);
    }
}

// Covers the whole component certificate, 231 bytes or 1848 bits, including the authority and the
// signature itself. Some flips break a rule of the parser; the rest parse and must fail the
// signature check.
TEST(Certificate, AnyFlippedBitIsRefusedByTheParserOrTheSignature) {
    const std::string binary = signCertificate(componentFields(), fixedAuthority(1));
    for (std::size_t bit = 0; bit < binary.size() * 8; ++bit) {
        std::string flipped = binary;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        // Starts as true, so an IdentityError from the parser counts as a refusal. Without an
        // exception the result of the signature check replaces it.
        bool refused = true;
        try {
            refused = !verifyCertificateSignature(parseCertificate(flipped));
        } catch (const IdentityError&) {
        }
        EXPECT_TRUE(refused) << "bit " << bit;
    }
    // Another authority's key in the authority field: the signature is not its.
    Certificate c = parseCertificate(binary);
    c.authority = fixedAuthority(2).publicKey;
    EXPECT_FALSE(verifyCertificateSignature(c));
}

// Offsets into the certificates of clientFields() and componentFields(): kind 8, validAfter
// 49, validBefore 57, role 65, name length 66, name 68 (10 bytes), principal count 78.
TEST(Certificate, EveryMalformedFieldIsRefusedSayingWhich) {
    const std::string client = signCertificate(clientFields(), fixedAuthority(1));
    const std::string component = signCertificate(componentFields(), fixedAuthority(1));
    // Overwrites bytes in place and keeps the length, so the fields after the change stay at their
    // offsets. The string is taken by value, which leaves client and component intact for the next
    // case.
    const auto with = [](std::string bytes, std::size_t at, const std::string& value) {
        return bytes.replace(at, value.size(), value);
    };
    // The component's first principal: its length byte, then "gw-1.plant.example:15903".
    const std::size_t p1 = 79;
    // The altered certificates are not signed again: parseCertificate() does not look at the
    // signature, so each case reaches the rule it is meant for. Values with zero bytes are given
    // an explicit length, as a plain literal would end at the first zero. Name length 04 01 is
    // 1025, just over the limit, while 01 00 is 256, allowed but more than the bytes left. In the
    // last case p1 + 1 + 24 + 1 steps over the first principal and the second one's length byte.
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "the certificate ends inside its magic"},
        {client.substr(0, 40), "the certificate ends inside its key"},
        {client.substr(0, client.size() - 1), "the certificate ends inside its signature"},
        {client + "x", "1 bytes follow the signature"},
        {std::string(16385, 'z'), "the certificate is larger than 16384 bytes"},
        {with(client, 0, "zlcert02"), "the certificate does not begin with zlcert01"},
        {with(client, 8, std::string(1, '\3')),
         "unknown certificate kind 3 (1 client, 2 component)"},
        {with(client, 8, std::string(1, '\0')),
         "unknown certificate kind 0 (1 client, 2 component)"},
        {with(client, 49, std::string(8, '\xff')),
         "the certificate's validity ends (validBefore 2028-01-01T00:00:00Z) before it begins "
         "(validAfter 18446744073709551615 s after 1970-01-01T00:00:00Z)"},
        {with(client, 57, client.substr(49, 8)),
         "the certificate's validity ends (validBefore 2027-01-01T00:00:00Z) before it begins "
         "(validAfter 2027-01-01T00:00:00Z)"},
        {with(client, 65, std::string(1, '\0')),
         "the client certificate's role is 0 (1 monitor, 2 admin)"},
        {with(client, 65, std::string(1, '\3')),
         "the client certificate's role is 3 (1 monitor, 2 admin)"},
        {with(component, 65, std::string(1, '\1')),
         "the component certificate's role is 1 (0 for a component)"},
        {with(client, 66, std::string("\0\0", 2)), "the name is 0 bytes long (1 to 1024)"},
        {with(client, 66, std::string("\x04\x01", 2)), "the name is 1025 bytes long (1 to 1024)"},
        {with(client, 66, std::string("\x01\x00", 2)), "the certificate ends inside its name"},
        {with(client, 68, "\xc3("), "the name is not UTF-8"},
        {with(client, 68, "\xc0\xaf"), "the name is not UTF-8"},
        {with(client, 68, "\xed\xa0\x80"), "the name is not UTF-8"},
        {with(client, 68, "\t"), "the name holds a control character"},
        {with(client, 68, "\x7f"), "the name holds a control character"},
        {with(client, 68, "\xc2\x9b"), "the name holds a control character"},
        {with(client, 78, std::string(1, '\1')),
         "the client certificate lists 1 principals (none for a client)"},
        {with(component, 78, std::string(1, '\0')),
         "the component certificate lists 0 principals (1 to 32)"},
        {with(component, 78, std::string(1, '\x21')),
         "the component certificate lists 33 principals (1 to 32)"},
        {with(component, p1, std::string(1, '\0')), "principal 1 is empty"},
        {with(component, p1 + 1, "G"),
         "principal 1 'Gw-1.plant.example:15903' is not host:port as the known-components file "
         "writes it (lower case, IPv6 in brackets, port 1 to 65535)"},
        {with(component, p1 + 1, "gw-1.plant.example:05903"),
         "principal 1 'gw-1.plant.example:05903' is not host:port as the known-components file "
         "writes it (lower case, IPv6 in brackets, port 1 to 65535)"},
        {with(component, p1 + 1, "gw-1\x1b[2Jtt.example:15903"),
         "principal 1 'gw-1\\x1b[2Jtt.example:15903' is not host:port as the known-components "
         "file writes it (lower case, IPv6 in brackets, port 1 to 65535)"},
        {with(component, p1 + 1 + 24 + 1, "gw-1.plant.exam"),
         "principal 2 'gw-1.plant.exam' is not host:port as the known-components file writes it "
         "(lower case, IPv6 in brackets, port 1 to 65535)"},
    };
    // The message labels a failing case because the bytes themselves are mostly not printable.
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseCertificate(c.bytes); }), c.error) << c.error;
    }
    // The repeated principal becomes the fourth entry. The writer does not look for duplicates;
    // the refusal comes from the parse that signCertificate() runs on its own output.
    Certificate twice = componentFields();
    twice.principals.push_back("gw-1.plant.example:15903");
    EXPECT_EQ(failure([&] { signCertificate(twice, fixedAuthority(1)); }),
              "principal 4 repeats principal 1");
}

// Fields the writer can encode but the parser refuses must not come out of signCertificate() as a
// signed certificate. Each case passes the writer's wider limits and is stopped with the parser's
// message.
TEST(Certificate, SigningRefusesWhatNoReaderTakes) {
    const AuthorityKeyPair authority = fixedAuthority(1);
    Certificate c = clientFields();
    c.name = "";
    EXPECT_EQ(failure([&] { signCertificate(c, authority); }),
              "the name is 0 bytes long (1 to 1024)");
    c = clientFields();
    // A window whose end equals its start is the smallest one that must be refused.
    c.validBefore = c.validAfter;
    EXPECT_NE(failure([&] { signCertificate(c, authority); }).find("before it begins"),
              std::string::npos);
    c = componentFields();
    // Forty entries fit the one-byte count, so the writer lets them through. They are also all the
    // same, but the parser checks the count before it reads any entry, so the message is about the
    // count.
    c.principals.assign(40, "a:1");
    EXPECT_EQ(failure([&] { signCertificate(c, authority); }),
              "the component certificate lists 40 principals (1 to 32)");
    c.principals = {"Host:1"};
    EXPECT_NE(failure([&] { signCertificate(c, authority); }).find("principal 1 'Host:1'"),
              std::string::npos);
}

// First the conversion from a typed host and port, then the strict check that parsing applies. The
// conversion accepts upper case and bare IPv6 addresses, which the strict check refuses.
TEST(Certificate, PrincipalsTakeTheKnownComponentsAddressForm) {
    EXPECT_EQ(certificatePrincipal("GW-1.Plant.Example", 15903), "gw-1.plant.example:15903");
    EXPECT_EQ(certificatePrincipal("fe80::1", 1), "[fe80::1]:1");
    // Combines three steps: the brackets are taken off, the letters lowered, and the brackets put
    // back because of the colon. The zone after the percent sign is kept, and 65535 is the highest
    // port.
    EXPECT_EQ(certificatePrincipal("[FE80::1%eth0]", 65535), "[fe80::1%eth0]:65535");
    EXPECT_EQ(certificatePrincipal("10.0.0.1", 80), "10.0.0.1:80");
    EXPECT_EQ(failure([] { certificatePrincipal("a b", 1); }),
              "the host 'a b' cannot be a principal (letters, digits and .-_, or an IPv6 address)");
    EXPECT_EQ(failure([] { certificatePrincipal("a,b", 1); }),
              "the host 'a,b' cannot be a principal (letters, digits and .-_, or an IPv6 address)");
    EXPECT_EQ(failure([] { certificatePrincipal("a", 0); }),
              "port 0 cannot be a principal's (1 to 65535)");
    for (const std::string good : {"a:1", "[::1]:15903", "gw_1.x-y:65535"}) {
        EXPECT_TRUE(isCanonicalPrincipal(good)) << good;
    }
    // Most are near misses of a valid form: "a:0" and "a:65536" lie just outside the port range,
    // "a:01" has a leading zero, "::1:1" lacks brackets, "[a]:1" has brackets without a colon, and
    // "a%b:1" has a percent sign outside brackets.
    for (const std::string bad : {"a", "a:", ":1", "a:0", "a:65536", "a:+1", "[a]:1", "::1:1",
                                  "[::1]", "A:1", "a:1 ", "a%b:1", "[::1]:1:", "a:01"}) {
        EXPECT_FALSE(isCanonicalPrincipal(bad)) << bad;
    }
}

// The line is pinned as exact text and read back, then damaged one part at a time: type, base64,
// certificate, comment and number of lines.
TEST(Certificate, TextLineRoundTripsAndRefusesNonCanonicalBase64) {
    const std::string binary = signCertificate(clientFields(), fixedAuthority(1));
    const std::string line = formatCertificateLine(binary, "ann@laptop");
    EXPECT_EQ(line, "zelto-x25519-cert " + certificateToBase64(binary) + " ann@laptop\n");
    const CertificateText parsed = parseCertificateLine(line);
    EXPECT_EQ(parsed.binary, binary);
    EXPECT_EQ(parsed.comment, "ann@laptop");
    EXPECT_EQ(parsed.certificate.serial, 17u);
    // A line with neither a comment nor a closing newline is still complete.
    EXPECT_EQ(parseCertificateLine("zelto-x25519-cert " + certificateToBase64(binary)).comment, "");

    std::string base64 = certificateToBase64(binary);
    // Cutting two characters removes the "==" padding, and "-" belongs to the URL-safe alphabet,
    // not the standard one. "zlcert0" is valid base64 of seven bytes, so that case passes the
    // decoder and fails in the parser, one byte short of the magic.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "holds no certificate"},
        {"zelto-x25519 " + base64, "unknown certificate type 'zelto-x25519' (zelto-x25519-cert)"},
        {"zelto-x25519-cert", "no certificate after the type"},
        {"zelto-x25519-cert " + base64.substr(0, base64.size() - 2),
         "the certificate is not standard base64 with padding"},
        {"zelto-x25519-cert " + base64.substr(0, 8) + "-" + base64.substr(9),
         "the certificate is not standard base64 with padding"},
        {"zelto-x25519-cert " + certificateToBase64("zlcert0"),
         "the certificate ends inside its magic"},
        {"zelto-x25519-cert " + base64 +
             " a\x1b"
             "b",
         "the comment holds a control character"},
        {"zelto-x25519-cert " + base64 + "\nzelto-x25519-cert " + base64,
         "the certificate line holds more than one line"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseCertificateLine(c.text); }), c.error) << c.text;
    }
    // The last character of 160 bytes' base64 carries unused bits: set, they are refused.
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    ASSERT_EQ(binary.size() % 3, 1u);  // "...X==": X carries 4 unused bits
    // Two padding characters end the text, so the last one that carries data is third from the
    // end. The reference changes base64 itself, which is not used for anything else after this.
    char& last = base64[base64.size() - 3];
    // The index in the alphabet is the character's value. Its low four bits are zero in canonical
    // text, so setting the lowest one gives a different character that stands for the same bytes.
    last = kAlphabet[kAlphabet.find(last) | 1];
    EXPECT_NE(failure([&] { certificateFromBase64(base64); }), "(no error)");
}

// One binary, one text: each bit the last character before the padding carries beyond the bytes
// (two of them before "=", four before "==") refused when set, and the canonical texts of each
// padding read back to their bytes.
TEST(Certificate, Base64WithAnyUnusedBitSetIsRefused) {
    // In "AQ==" the Q has the value 16, with its low four bits clear; R, S, U and Y are 17, 18, 20
    // and 24 and set one of those bits each. "AQIDBP==" sets all four at once. The last cases
    // break the padding instead: missing, too short, too long, or in the middle of the text.
    const struct {
        const char* text;
        const char* binary;  // null: refused
    } cases[] = {
        {"AQID", "\x01\x02\x03"}, {"AQI=", "\x01\x02"},
        {"AQ==", "\x01"},         {"AQIDBA==", "\x01\x02\x03\x04"},
        {"/w==", "\xff"},         {"//8=", "\xff\xff"},
        {"AQJ=", nullptr},        {"AQK=", nullptr},
        {"AQL=", nullptr},  // before "=": bits 1, 2, 1+2
        {"AR==", nullptr},        {"AS==", nullptr},
        {"AU==", nullptr},  // before "==": bits 1, 2, 4
        {"AY==", nullptr},        {"AQIDBP==", nullptr},
        {"AQ=", nullptr},         {"AQ", nullptr},
        {"AQ=x", nullptr},        {"A===", nullptr},
        {"AQI=AQI=", nullptr},
    };
    for (const auto& c : cases) {
        if (c.binary != nullptr) {
            // The expected value is compared as a C string, which ends at the first zero byte, so
            // a binary added to this table must not contain one.
            EXPECT_EQ(certificateFromBase64(c.text), c.binary) << c.text;
        } else {
            EXPECT_EQ(failure([&] { certificateFromBase64(c.text); }),
                      "the certificate is not standard base64 with padding")
                << c.text;
        }
    }
}

TEST(Certificate, DescriptionNamesSerialNameRoleAndAuthority) {
    const AuthorityKeyPair authority = fixedAuthority(1);
    Certificate c = parseCertificate(signCertificate(clientFields(), authority));
    const std::string by = " by authority " + authorityFingerprint(authority.publicKey);
    EXPECT_EQ(describeCertificate(c), "serial 17 \"Ann Émile\" (admin)" + by);
    // Changes the parsed fields without signing again. describeCertificate() does not look at the
    // signature, so the stale one makes no difference.
    c.name = "say \"hi\" \\o/";
    c.role = ClientRole::kMonitor;
    EXPECT_EQ(describeCertificate(c), "serial 17 \"say \\\"hi\\\" \\\\o/\" (monitor)" + by);
    // For a component the word in parentheses is its kind, since it has no role to show.
    c = parseCertificate(signCertificate(componentFields(), authority));
    EXPECT_EQ(describeCertificate(c), "serial 18 \"gateway 01\" (component)" + by);
    const std::string binary = serializeCertificate(c);
    // "SHA256:" has 7 characters and a 32-byte digest takes 43 in base64 without padding, 50
    // together.
    EXPECT_EQ(certificateFingerprint(binary).size(), 50u);
    EXPECT_NE(certificateFingerprint(binary),
              certificateFingerprint(signCertificate(clientFields(), authority)));
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
