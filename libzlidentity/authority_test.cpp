/*
 * Tests the Ed25519 authority keys and the authority lines of the accepted-clients text. Most key
 * tests start from rfcPair(), whose seed, public key and signature are published constants, so the
 * results are held against outside values as well as against the library itself. Text built by the
 * format functions or by hand goes through the parsers, and refusals are compared by the full
 * message that failure() hands back. kAuthority carries the same fixed key into the
 * accepted-clients tests, where further keys are generated afresh on each run.
 */
#include "zlidentity/authority.h"

#include <gtest/gtest.h>

#include <string>

#include "identity_test_util.h"
#include "zlidentity/identity.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;

// RFC 8032, section 7.1, test 1: secret key (seed), public key and the signature of the empty
// message.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// EXPECT_TRUE rather than ASSERT_TRUE, because GoogleTest's fatal assertions compile only in
// functions returning void. If the hex did not decode, the test would be marked failed and still
// go on with whatever the seed holds.
AuthorityKeyPair rfcPair() {
    AuthoritySeed seed{};
    EXPECT_TRUE(fromHex(kSeedHex, seed));
    return AuthorityKeyPair::fromSeed(seed);
}

// Ed25519 signing is deterministic, so the signature of the empty message can be compared byte for
// byte with the published one. The same signature must then fail for another message and for one
// changed bit.
TEST(AuthorityKey, SignsAsRfc8032AndVerifiesOnlyExactBytes) {
    const AuthorityKeyPair pair = rfcPair();
    EXPECT_EQ(toHex(pair.publicKey), kPublicHex);
    const Signature signature = pair.sign("");
    EXPECT_EQ(toHex(signature), kSignatureHex);
    EXPECT_TRUE(verifySignature(pair.publicKey, "", 0, signature));
    EXPECT_FALSE(verifySignature(pair.publicKey, "x", 1, signature));
    Signature flipped = signature;
    // The last byte goes from 0x0b to 0x1b. It is the top byte of the little-endian scalar that
    // forms the signature's second half, so the first half stays as signed.
    flipped[63] ^= 0x10;
    EXPECT_FALSE(verifySignature(pair.publicKey, "", 0, flipped));
    const AuthorityKeyPair fresh = AuthorityKeyPair::generate();
    EXPECT_NE(fresh.publicKey, pair.publicKey);
    // A generated pair must be rebuildable from its seed, since the seed is what the private key
    // text stores and the public key beside it is checked against it.
    EXPECT_EQ(AuthorityKeyPair::fromSeed(fresh.seed).publicKey, fresh.publicKey);
    EXPECT_EQ(authorityFingerprint(pair.publicKey), fingerprint(pair.publicKey));
}

// Pins the exact text of both forms, including the closing newline, before reading them back. The
// comment "fleet CA 2027" has spaces and must return whole as one field.
TEST(AuthorityKey, PrivateAndPublicFormsRoundTrip) {
    const AuthorityKeyPair pair = rfcPair();
    const std::string text = formatAuthorityPrivateKey(pair);
    EXPECT_EQ(text, "zelto-ed25519-authority-private " + keyToBase64(pair.seed) + " " +
                        keyToBase64(pair.publicKey) + "\n");
    EXPECT_EQ(parseAuthorityPrivateKey(text).publicKey, pair.publicKey);
    const std::string pub = formatAuthorityPublicKey(pair.publicKey, "fleet CA 2027");
    EXPECT_EQ(pub, "zelto-ed25519 " + keyToBase64(pair.publicKey) + " fleet CA 2027\n");
    const AuthorityPublicKeyText parsed = parseAuthorityPublicKey(pub);
    EXPECT_EQ(parsed.key, pair.publicKey);
    EXPECT_EQ(parsed.comment, "fleet CA 2027");
}

TEST(AuthorityKey, MalformedFilesAreRefusedWithoutQuotingTheSeed) {
    const AuthorityKeyPair pair = rfcPair();
    const std::string seed = keyToBase64(pair.seed);
    const std::string pub = keyToBase64(pair.publicKey);
    // A well-formed key that belongs to another seed. It gets past the length and base64 checks,
    // so the last case reaches the comparison of the public key with the seed.
    const std::string other = keyToBase64(AuthorityKeyPair::generate().publicKey);
    IdentityKey otherKey{};
    // The expected message holds the fingerprint of this random key, so the text is decoded back
    // into the key type that fingerprint() takes.
    ASSERT_TRUE(keyFromBase64(other, otherKey));
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "holds no key"},
        {"zelto-ed25519 " + pub + " ca\n",
         "holds an authority's public key (zelto-ed25519), not its private key"},
        {"zelto-x25519-private " + seed + " " + pub + "\n",
         "holds an X25519 private key (zelto-x25519-private), not an authority key"},
        {seed + "\n", "does not begin with zelto-ed25519-authority-private"},
        {"zelto-ed25519-authority-private " + seed + "\n",
         "expected 'zelto-ed25519-authority-private <seed> <public key>' on one line"},
        {"zelto-ed25519-authority-private " + seed.substr(1) + " " + pub,
         "the seed is not 44 characters of base64 of 32 bytes"},
        {"zelto-ed25519-authority-private " + seed + " " + pub.substr(1),
         "the public key is not 44 characters of base64 of 32 bytes"},
        {"zelto-ed25519-authority-private " + seed + " " + other,
         "the public key " + fingerprint(otherKey) + " does not belong to the seed"},
    };
    for (const auto& c : cases) {
        const std::string error = failure([&] { parseAuthorityPrivateKey(c.text); });
        EXPECT_EQ(error, c.error) << c.text;
        // The fragment starts at the seed's third character, so it also lies inside
        // seed.substr(1), the shortened seed of one case. A message that echoed either spelling
        // would be caught.
        EXPECT_EQ(error.find(seed.substr(2, 20)), std::string::npos);
    }
    EXPECT_EQ(failure([&] { parseAuthorityPublicKey("zelto-x25519 " + pub); }),
              "unknown key type 'zelto-x25519' (zelto-ed25519)");
}

// Built during static initialization from kSeedHex, which must stay defined above it: within one
// source file such constants are initialized in the order of their definitions.
const std::string kAuthority = "zelto-ed25519 " + keyToBase64(rfcPair().publicKey);

TEST(ClientAuthorities, AuthorityLinesSitBesideClientLines) {
    IdentityKey client{};
    client.fill(3);
    const std::string text = "@cert-authority monitor,admin " + kAuthority +
                             " fleet CA\n"
                             "admin zelto-x25519 " +
                             keyToBase64(client) +
                             " break-glass\n"
                             "@cert-authority\tmonitor zelto-ed25519 " +
                             keyToBase64(AuthorityKeyPair::generate().publicKey) + " monitors\n";
    const AcceptedClients list = parseAcceptedClients(text);
    ASSERT_EQ(list.authorities.size(), 2u);
    ASSERT_EQ(list.clients.size(), 1u);
    const ClientAuthority* fleet = list.findAuthority(rfcPair().publicKey);
    ASSERT_NE(fleet, nullptr);
    EXPECT_EQ(fleet->name, "fleet CA");
    EXPECT_EQ(fleet->line, 1u);
    EXPECT_EQ(fleet->fingerprint, fingerprint(rfcPair().publicKey));
    EXPECT_TRUE(fleet->mayGrant(ClientRole::kAdmin));
    EXPECT_TRUE(fleet->mayGrant(ClientRole::kMonitor));
    EXPECT_FALSE(list.authorities[1].mayGrant(ClientRole::kAdmin));
    EXPECT_TRUE(list.authorities[1].mayGrant(ClientRole::kMonitor));
    // A key from a client line must not be found as an authority, or a client could pass for one
    // that grants roles.
    EXPECT_EQ(list.findAuthority(client), nullptr);
    EXPECT_EQ(list.find(client)->line, 2u);
    EXPECT_TRUE(parseAcceptedClients("@cert-authority admin " + kAuthority + " a\n")
                    .authorities[0]
                    .mayGrantAdmin);
}

TEST(ClientAuthorities, BadAuthorityLinesRefuseTheFileNamingTheLine) {
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += "@cert-authority monitor zelto-ed25519 " +
                     keyToBase64(AuthorityKeyPair::generate().publicKey) + " ca\n";
    }
    const std::string key = keyToBase64(rfcPair().publicKey);
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"@cert-authority\n", "line 1: no roles after @cert-authority"},
        {"@cert-authority root " + kAuthority + " x\n",
         "line 1: unknown roles 'root' (monitor, admin or monitor,admin)"},
        {"@cert-authority admin,monitor " + kAuthority + " x\n",
         "line 1: unknown roles 'admin,monitor' (monitor, admin or monitor,admin)"},
        {"@cert-authority monitor\n", "line 1: no key after the roles"},
        {"@cert-authority monitor zelto-x25519 " + key + " x\n",
         "line 1: unknown authority key type 'zelto-x25519' (zelto-ed25519)"},
        {"@cert-authority monitor zelto-ed25519\n", "line 1: no key after the type"},
        {"@cert-authority monitor zelto-ed25519 " + key.substr(1) + " x\n",
         "line 1: the key is not 44 characters of base64 of 32 bytes"},
        {"@cert-authority monitor " + kAuthority + "\n", "line 1: no name after the key"},
        {"@cert-authority monitor " + kAuthority + " a\x1b[2J\n",
         "line 1: the name holds a control character"},
        {"@cert-authority monitor " + kAuthority + " a\n#\n@cert-authority admin " + kAuthority +
             " b\n",
         "line 3: the authority " + fingerprint(rfcPair().publicKey) +
             " is already listed on line 1"},
        {seventeen, "line 17: more than 16 authority lines"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { parseAcceptedClients(c.text); }), c.error) << c.text;
    }
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
