// The worked example of docs/keys.md's fleet authority sections, recomputed from its inputs:
// the document is the reference an independent implementation is written from, so every value
// it shows must be what this code makes. The values were first computed apart from this code,
// with Python's cryptography package, from the tables of the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"
#include "zlidentity/revocation.h"
#include "zlidentity/validity.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {
namespace {

// The one secret input. The public key, the fingerprints and all three signatures below derive
// from it, so another seed here would make every expected output wrong at once.
const char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kPrivateLine[] =
    "zelto-ed25519-authority-private nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A= "
    "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char kAuthorityFingerprint[] = "SHA256:If4x36FUomFia/hUBG/SJxt77UtqvkWqWId+9H+XIbk";
// The keys being certified are inputs like the seed. Signing takes only these fields and the
// authority's pair, so no private half of either key appears here.
const char kClientKey[] = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const char kComponentKey[] = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// Lower-case hex without separators, as toHex gives it. The adjacent literals join into one
// string, so where they are split means nothing and the comparison sees no line ends.
const char kClientCertificateHex[] =
    "7a6c636572743031018520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a000000000000"
    "0011000000006b36ec80000000006d182000020010416e6e20286f7073206c6170746f702900d75a980182b10ab7d5"
    "4bfed3c964073a0ee172f3daa62325af021a68f707511ab649fee3961e3789ec5db4869dea74e40604d8512d198361"
    "2942853538b8ac3317a1e6d171fc5c9230deb7d9878ae6bcb85c601ec08b5f1d5b175350b67aec0e";
// The same 181 bytes in base64: 60 groups of three and one byte over make 61 groups of four
// characters, 244 in all, ending in "==".
const char kClientCertificateBase64[] =
    "emxjZXJ0MDEBhSDwCYkwp1R0i33ctD73Wg2/"
    "Og0mOBr066SpjqqbTmoAAAAAAAAAEQAAAABrNuyAAAAAAG0YIAACABBBbm4g"
    "KG9wcyBsYXB0b3ApANdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Eatkn+"
    "45YeN4nsXbSGnep05AYE2FEtGYNhKUKF"
    "NTi4rDMXoebRcfxckjDet9mHiua8uFxgHsCLXx1bF1NQtnrsDg==";
const char kClientCertificateFingerprint[] = "SHA256:nqY/5/U2tpPhS23wWcJcePJB/Cmb02gPtEVMVXibmpU";

const char kComponentCertificateHex[] =
    "7a6c63657274303102de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f000000000000"
    "0012000000006b36ec80ffffffffffffffff000009676174657761792d31021867772d312e706c616e742e6578616d"
    "706c653a31353930330f5b666538303a3a315d3a3135393033d75a980182b10ab7d54bfed3c964073a0ee172f3daa6"
    "2325af021a68f707511a751e65197bd8074b4aabf41e04d289b325d9b1b75b497c3d0aa92dc032742537897d0d70a5"
    "0c23dc633480c5eebb0a033d711ff02d92cd5c4e09426c25d9e706";
const char kComponentCertificateBase64[] =
    "emxjZXJ0MDEC3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08AAAAAAAAAEgAAAABrNuyA//////////"
    "8AAAlnYXRl"
    "d2F5LTECGGd3LTEucGxhbnQuZXhhbXBsZToxNTkwMw9bZmU4MDo6MV06MTU5MDPXWpgBgrEKt9VL/"
    "tPJZAc6DuFy89qmIyWv"
    "Ahpo9wdRGnUeZRl72AdLSqv0HgTSibMl2bG3W0l8PQqpLcAydCU3iX0NcKUMI9xjNIDF7rsKAz1xH/"
    "Atks1cTglCbCXZ5wY=";
const char kComponentCertificateFingerprint[] =
    "SHA256:RBRI47HvyeVJ6VKrCHBx8FG1fjammfuqvkSxA/idhhU";

// This list depends on the order and number of entries in revocationFields() as well as on the
// seed; a change there needs new hex, base64 and size.
const char kRevocationHex[] =
    "7a6c7265766f3031d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a00000000000000"
    "02000000006b5fcb0000000003050c9b0200000001de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc"
    "7e146f882b4fc9237163c651299f087e96d5e00dd03758f680ae83681acef1111cd1415d5d72601f7d654ae2b0e99f"
    "fe286336334bd70c9be66b587da7de94614a69a0be4d08";
const char kRevocationBase64[] =
    "emxyZXZvMDHXWpgBgrEKt9VL/"
    "tPJZAc6DuFy89qmIyWvAhpo9wdRGgAAAAAAAAACAAAAAGtfywAAAAADBQybAgAAAAHentt9"
    "e33BtNNbYcLs5DU3P4NDyFt4Z02t/H4Ub4grT8kjcWPGUSmfCH6W1eAN0DdY9oCug2gazvERHNFBXV1yYB99ZUrisOmf/"
    "ihj"
    "NjNL1wyb5mtYfafelGFKaaC+TQg=";

// A bad constant is reported with its text but does not stop the test: gtest's ASSERT macros
// return void, so they cannot be used in a function that returns a value.
IdentityKey key(const char* base64) {
    IdentityKey k{};
    EXPECT_TRUE(keyFromBase64(base64, k)) << base64;
    return k;
}

// Derives the whole pair from the seed, so that the public key is itself a computed value that the
// test can compare with the document.
AuthorityKeyPair authority() {
    AuthoritySeed seed{};
    EXPECT_TRUE(fromHex(kSeedHex, seed));
    return AuthorityKeyPair::fromSeed(seed);
}

std::string hex(const std::string& bytes) {
    return toHex(bytes.data(), bytes.size());
}

// The validity runs from kReleaseTimeFloor, 2027-01-01, for 31536000 seconds, which is 365 days,
// and so ends at 2028-01-01T00:00:00Z. Serial 17 is one of those that revocationFields() lists.
// The authority and the signature are not set here; signCertificate gets the authority's pair
// separately.
Certificate clientFields() {
    Certificate c;
    c.kind = CertificateKind::kClient;
    c.key = key(kClientKey);
    c.serial = 17;
    c.validAfter = 1798761600;
    c.validBefore = 1830297600;
    c.role = ClientRole::kAdmin;
    c.name = "Ann (ops laptop)";
    return c;
}

// Covers what the client's certificate does not: no expiry, no role set, and two principals, one a
// host name and one an IPv6 address in brackets. Their order is part of the signed bytes compared
// below.
Certificate componentFields() {
    Certificate c;
    c.kind = CertificateKind::kComponent;
    c.key = key(kComponentKey);
    c.serial = 18;
    c.validAfter = 1798761600;
    c.validBefore = kNoExpiry;
    c.name = "gateway-1";
    c.principals = {"gw-1.plant.example:15903", "[fe80::1]:15903"};
    return c;
}

// Revokes each certificate by a different route: serial 17 is the client's, while the component's
// serial 18 is absent and only its key is listed. The authority and signature stay unset because
// signRevocationList ignores them.
RevocationList revocationFields() {
    RevocationList list;
    list.number = 2;
    // 2678400 seconds, or 31 days, after kReleaseTimeFloor: 2027-02-01T00:00:00Z. It has to be
    // later than the floor for the last check of the first test to show the list raising it.
    list.issuedAt = 1801440000;
    list.serials = {5, 17, 300};
    list.keys = {key(kComponentKey)};
    return list;
}

// Compares whole outputs byte for byte, signatures included. That works because Ed25519 is
// deterministic: the same seed and message give the same signature on each run.
TEST(AuthorityWorkedExample, RecomputesEveryValue) {
    const AuthorityKeyPair pair = authority();
    // The constant holds the line alone, as the document shows it; the formatted key file also
    // ends in LF.
    EXPECT_EQ(formatAuthorityPrivateKey(pair), std::string(kPrivateLine) + "\n");
    EXPECT_EQ(toHex(pair.publicKey), kPublicHex);
    EXPECT_EQ(authorityFingerprint(pair.publicKey), kAuthorityFingerprint);

    const std::string client = signCertificate(clientFields(), pair);
    EXPECT_EQ(hex(client), kClientCertificateHex);
    EXPECT_EQ(client.size(), 181u);
    EXPECT_EQ(certificateToBase64(client), kClientCertificateBase64);
    EXPECT_EQ(certificateFingerprint(client), kClientCertificateFingerprint);
    // Goes through parseCertificate, so the description comes from the binary just made and not
    // from the fields it was signed from.
    EXPECT_EQ(describeCertificate(parseCertificate(client)),
              std::string("serial 17 \"Ann (ops laptop)\" (admin) by authority ") +
                  kAuthorityFingerprint);

    const std::string component = signCertificate(componentFields(), pair);
    EXPECT_EQ(hex(component), kComponentCertificateHex);
    EXPECT_EQ(component.size(), 215u);
    EXPECT_EQ(certificateToBase64(component), kComponentCertificateBase64);
    EXPECT_EQ(certificateFingerprint(component), kComponentCertificateFingerprint);

    const std::string list = signRevocationList(revocationFields(), pair);
    EXPECT_EQ(hex(list), kRevocationHex);
    EXPECT_EQ(list.size(), 164u);
    // certificateToBase64 serves for the list too, since it encodes the bytes it is given whatever
    // they hold.
    EXPECT_EQ(certificateToBase64(list), kRevocationBase64);

    // What the document says follows from them.
    const RevocationFile file = parseRevocationFile(list);
    // parseRevocationFile has verified the list's signature by now, and revokes() also requires
    // the list and the certificate to be of one authority. This one matches by serial, the next by
    // key.
    EXPECT_TRUE(file.revokes(parseCertificate(client)));
    EXPECT_TRUE(file.revokes(parseCertificate(component)));
    // The floor that checkValidity expects from its caller: the later of 1798761600 and the list's
    // 1801440000, hence the list's date.
    EXPECT_EQ(formatUtcTime(std::max(kReleaseTimeFloor, file.latestIssuedAt())),
              "2027-02-01T00:00:00Z");
}

// The document with every blank and line end removed: long values are shown in lines there.
std::string documentWithoutBlanks() {
    // ZL_SOURCE_DIR has to be defined by the build as a string literal. The document is read from
    // the source tree when the test runs, so an edit to it counts without recompiling.
    std::ifstream in(std::string(ZL_SOURCE_DIR) + "/docs/keys.md");
    EXPECT_TRUE(in) << "cannot read docs/keys.md under " << ZL_SOURCE_DIR;
    std::ostringstream text;
    text << in.rdbuf();
    std::string compact;
    for (const char c : text.str()) {
        // The cast matters: isspace is undefined for a negative char, which a non-ASCII byte of
        // the document is where char is signed.
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    return compact;
}

// The values need the same treatment as the document. The private key line has blanks of its own,
// and unstripped it could not match the compacted text.
std::string withoutBlanks(const std::string& text) {
    std::string compact;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
    }
    return compact;
}

// The other half of the proof: the first test ties the code to the constants and this one ties the
// document to the same constants, so document and code agree only while both pass.
TEST(AuthorityWorkedExample, TheDocumentShowsEveryValue) {
    const std::string document = documentWithoutBlanks();
    // Stops here when nothing was read, rather than reporting each value as missing.
    ASSERT_FALSE(document.empty());
    const std::pair<const char*, const char*> values[] = {
        {"authority's seed", kSeedHex},
        {"authority's private file", kPrivateLine},
        {"authority's public key", kPublicHex},
        {"authority's fingerprint", kAuthorityFingerprint},
        {"client certificate", kClientCertificateHex},
        {"client certificate's base64", kClientCertificateBase64},
        {"client certificate's fingerprint", kClientCertificateFingerprint},
        {"component certificate", kComponentCertificateHex},
        {"component certificate's base64", kComponentCertificateBase64},
        {"component certificate's fingerprint", kComponentCertificateFingerprint},
        {"revocation list", kRevocationHex},
        {"revocation list's base64", kRevocationBase64},
    };
    // A plain substring search, so a value may be wrapped or indented in any way. A failure names
    // the value and prints it in full, and the loop goes on to the rest.
    for (const auto& value : values) {
        EXPECT_NE(document.find(withoutBlanks(value.second)), std::string::npos)
            << "docs/keys.md does not show the " << value.first << ": " << value.second;
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
