/*
 * Checks the text forms of identity keys and the clients list against published key pairs, so that
 * expected values do not come from the code under test. Valid input is parsed and, for key files,
 * formatted again and compared byte for byte. Refusals are tables of a text and its exact error:
 * `failure` turns the thrown exception into a string, and a call that throws nothing yields "(no
 * error)", which matches no row. Changing the wording of a message or the order of the parsers'
 * checks therefore breaks these tests.
 */
#include "zlidentity/identity.h"
#include "identity_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;

// The key pairs of RFC 7748, section 6.1 (Alice's private and public key, Bob's public key), in
// base64. The fingerprints were computed apart from this code, with Python:
//   "SHA256:" + base64.b64encode(hashlib.sha256(bytes.fromhex(PUBLIC_HEX)).digest())
//               .decode().rstrip("=")
const std::string kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const std::string kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kAliceFingerprint = "SHA256:MAyclgO5Kks57TlYv5JAEUgE20/TcwEsDKR0MtY0Ja4";
const std::string kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
const std::string kBobFingerprint = "SHA256:815WFhYKML88bnn6c8V21AIF6Pw7pOHG3Pk+a5joV7Q";

// EXPECT_TRUE does not stop the test, so after a failed decoding the caller goes on with whatever
// `k` holds; the text printed here names the real cause.
IdentityKey key(const std::string& base64) {
    IdentityKey k{};
    EXPECT_TRUE(keyFromBase64(base64, k)) << base64;
    return k;
}

TEST(IdentityKeys, FingerprintIsOpenSshStyleSha256OfTheRawKey) {
    EXPECT_EQ(fingerprint(key(kAlicePublic)), kAliceFingerprint);
    EXPECT_EQ(fingerprint(key(kBobPublic)), kBobFingerprint);
}

// 32 bytes are 256 bits, and 43 base64 characters carry 258, so the last character has two unused
// bits that must be zero. 'o' is 40 (101000) and passes; 'p' is 41 (101001) and would otherwise
// decode to the same key. The row padded with "====" has the right length of 44, so a length check
// alone would let it through.
TEST(IdentityKeys, Base64TakesOnlyTheCanonicalFormOf32Bytes) {
    IdentityKey k{};
    EXPECT_EQ(keyToBase64(key(kAlicePublic)), kAlicePublic);
    const std::string bads[] = {
        std::string(),
        kAlicePublic.substr(0, 43),                      // padding missing
        kAlicePublic + "=",                              // too long
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=",  // non-zero unused bits
        "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=",  // URL-safe alphabet
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066Spjqqb====",  // 30 bytes padded out
    };
    for (const std::string& bad : bads) {
        EXPECT_FALSE(keyFromBase64(bad, k)) << bad;
    }
}

TEST(IdentityKeys, PublicKeyLineRoundTripsByteForByte) {
    // The spaces and brackets in the comment show that the third field runs to the end of the
    // line.
    const std::string line = "zelto-x25519 " + kAlicePublic + " ops@host-1 (rotated 2026)\n";
    const PublicKeyText parsed = parsePublicKey(line);
    EXPECT_EQ(parsed.key, key(kAlicePublic));
    EXPECT_EQ(parsed.comment, "ops@host-1 (rotated 2026)");
    EXPECT_EQ(formatPublicKey(parsed.key, parsed.comment), line);
    // CR LF, no line end, spacing around the fields and an empty comment.
    EXPECT_EQ(parsePublicKey("zelto-x25519\t" + kAlicePublic + "  a  b \r\n").comment, "a  b");
    EXPECT_EQ(parsePublicKey("zelto-x25519 " + kAlicePublic).comment, "");
    // An empty comment leaves no space behind the key.
    EXPECT_EQ(formatPublicKey(key(kAlicePublic), ""), "zelto-x25519 " + kAlicePublic + "\n");
}

TEST(IdentityKeys, MalformedPublicKeysAreRefusedSayingWhy) {
    // One byte past the limit. The line it makes has 13 + 44 + 1 + 1025 = 1083 bytes, well under
    // 4096, so the comment limit is what refuses it. The last row breaks both limits with 4154
    // bytes and expects the line's message, which fixes the order of the two checks.
    const std::string longComment(kMaxKeyCommentBytes + 1, 'c');
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "holds no key"},
        {" \n", "holds no key"},
        {"ssh-ed25519 " + kAlicePublic + " x\n", "unknown key type 'ssh-ed25519' (zelto-x25519)"},
        {"zelto-x25519\n", "no key after the type"},
        {"zelto-x25519 " + kAlicePublic.substr(1) + " x",
         "the key is not 44 characters of base64 of 32 bytes"},
        {"zelto-x25519 " + kAlicePublic + " x\nzelto-x25519 " + kBobPublic + " y\n",
         "the public key line holds more than one line"},
        {"zelto-x25519 " + kAlicePublic + " a\033[2Jb", "the comment holds a control character"},
        {"zelto-x25519 " + kAlicePublic + " " + longComment,
         "the comment is longer than 1024 bytes"},
        {"zelto-x25519 " + kAlicePublic + " " + std::string(kMaxIdentityLineBytes, 'c'),
         "the public key line is longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parsePublicKey(c.text); }), c.error) << c.text;
    }
    // Formatting applies the comment rule too; a line break let through would write a file that
    // parsePublicKey refuses.
    EXPECT_EQ(failure([&] { formatPublicKey(key(kAlicePublic), "two\nlines"); }),
              "the comment holds a control character");
}

TEST(IdentityKeys, PrivateKeyRoundTripsAndMustMatchItsPublicKey) {
    const std::string text = "zelto-x25519-private " + kAlicePrivate + " " + kAlicePublic + "\n";
    const IdentityKeyPair pair = parsePrivateKey(text);
    EXPECT_EQ(pair.privateKey, key(kAlicePrivate));
    EXPECT_EQ(pair.publicKey, key(kAlicePublic));  // RFC 7748's value, derived again
    EXPECT_EQ(formatPrivateKey(pair), text);

    // A new pair has no known text to compare with, so it is compared with itself after a round
    // trip.
    const IdentityKeyPair fresh = IdentityKeyPair::generate();
    const IdentityKeyPair again = parsePrivateKey(formatPrivateKey(fresh));
    EXPECT_EQ(again.privateKey, fresh.privateKey);
    EXPECT_EQ(again.publicKey, fresh.publicKey);
}

TEST(IdentityKeys, MalformedPrivateKeysAreRefusedWithoutQuotingThem) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"\n", "holds no key"},
        {kAlicePrivate + "\n", "does not begin with zelto-x25519-private"},
        {"zelto-x25519 " + kAlicePublic + " me\n",
         "holds a public key (zelto-x25519), not a private one"},
        {"zelto-x25519-private " + kAlicePrivate + "\n",
         "expected 'zelto-x25519-private <private key> <public key>' on one line"},
        {"zelto-x25519-private " + kAlicePrivate + " " + kAlicePublic + " extra\n",
         "expected 'zelto-x25519-private <private key> <public key>' on one line"},
        {"zelto-x25519-private " + kAlicePrivate.substr(2) + " " + kAlicePublic,
         "the private key is not 44 characters of base64 of 32 bytes"},
        {"zelto-x25519-private " + kAlicePrivate + " " + kAlicePublic.substr(2),
         "the public key is not 44 characters of base64 of 32 bytes"},
        {"zelto-x25519-private " + kAlicePrivate + " " + kBobPublic,
         "the public key " + kBobFingerprint + " does not belong to the private key"},
    };
    for (const auto& c : cases) {
        const std::string error = failure([&] { parsePrivateKey(c.text); });
        EXPECT_EQ(error, c.error) << c.text;
        // The fragment starts at character 2 because one row cuts the first two characters off the
        // private key; these 20 characters occur in the cut key and in the whole one, so one
        // search covers both.
        EXPECT_EQ(error.find(kAlicePrivate.substr(2, 20)), std::string::npos) << error;
    }
}

const std::string kClients =
    "# monitors first\n"
    "\n"
    "monitor zelto-x25519 " +
    kAlicePublic +
    " prometheus on mon-1\r\n"
    "   # indented comment\r\n"
    "admin\tzelto-x25519\t" +
    kBobPublic + "\tBob Smith\n";

TEST(AcceptedClients, ListsRoleKeyNameAndFingerprintSkippingCommentsAndBlanks) {
    const AcceptedClients list = parseAcceptedClients(kClients);
    // ASSERT rather than EXPECT, since the lines below index the vector.
    ASSERT_EQ(list.clients.size(), 2u);
    EXPECT_EQ(list.clients[0].role, ClientRole::kMonitor);
    EXPECT_EQ(list.clients[0].name, "prometheus on mon-1");
    EXPECT_EQ(list.clients[0].fingerprint, kAliceFingerprint);
    // Skipped lines count too, so the number is the one an editor shows.
    EXPECT_EQ(list.clients[0].line, 3u);
    EXPECT_EQ(list.clients[1].role, ClientRole::kAdmin);
    EXPECT_EQ(list.clients[1].name, "Bob Smith");
    EXPECT_EQ(list.clients[1].line, 5u);
    ASSERT_NE(list.find(key(kBobPublic)), nullptr);
    EXPECT_EQ(list.find(key(kBobPublic))->name, "Bob Smith");
    EXPECT_EQ(list.find(IdentityKey{}), nullptr);
    // A list without entries is valid, whereas an empty public key file is refused with "holds no
    // key".
    EXPECT_TRUE(parseAcceptedClients("").clients.empty());
    EXPECT_TRUE(parseAcceptedClients("# nobody yet\n\n").clients.empty());
}

TEST(AcceptedClients, OneBadLineRefusesTheWholeFileNamingTheLine) {
    const std::string good = "admin zelto-x25519 " + kAlicePublic + " alice\n";
    std::string tooMany;
    for (std::size_t i = 0; i <= kMaxListedKeys; ++i) {
        IdentityKey distinct{};
        distinct[0] = static_cast<uint8_t>(i);
        distinct[1] = static_cast<uint8_t>(i >> 8);
        tooMany += "monitor zelto-x25519 " + keyToBase64(distinct) + " m\n";
    }
    // Most rows break one rule. The row of 4097 '#' characters shows that the length is checked
    // even on a comment line, and the duplicate row that both line numbers count the comment and
    // the blank line.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {good + "root zelto-x25519 " + kBobPublic + " bob\n",
         "line 2: unknown role 'root' (monitor or admin)"},
        {good + "Admin zelto-x25519 " + kBobPublic + " bob\n",
         "line 2: unknown role 'Admin' (monitor or admin)"},
        {"monitor\n", "line 1: no key after the role"},
        {"monitor ssh-rsa " + kBobPublic + " bob\n",
         "line 1: unknown key type 'ssh-rsa' (zelto-x25519)"},
        {"monitor zelto-x25519\n", "line 1: no key after the type"},
        {"monitor zelto-x25519 " + kBobPublic.substr(4) + " bob\n",
         "line 1: the key is not 44 characters of base64 of 32 bytes"},
        {"monitor zelto-x25519 " + kBobPublic + "  \n", "line 1: no name after the key"},
        {"monitor zelto-x25519 " + kBobPublic + " bob\x7f\n",
         "line 1: the name holds a control character"},
        {"monitor zelto-x25519 " + kBobPublic + " " + std::string(kMaxKeyCommentBytes + 1, 'n'),
         "line 1: the name is longer than 1024 bytes"},
        {"# x\n" + good + "\nmonitor zelto-x25519 " + kAlicePublic + " alice again\n",
         "line 4: the key " + kAliceFingerprint + " is already listed on line 2"},
        {good + std::string(kMaxIdentityLineBytes + 1, '#') + "\n",
         "line 2: longer than 4096 bytes"},
        {tooMany, "line 10001: more than 10000 entries"},
    };
    for (const auto& c : cases) {
        // Only the first 80 characters are printed, because `tooMany` holds 10001 lines of 68
        // bytes, about 680 kB.
        EXPECT_EQ(failure([&] { parseAcceptedClients(c.text); }), c.error) << c.text.substr(0, 80);
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
