/*
 * Tests acceptComponentCertificate with certificates signed on the spot. An Operator holds an
 * authority, a component's key pair and a known-components list trusting that authority; each case
 * starts from its valid fields(), changes what it is about, signs, and compares the text that
 * why() returns. The time is a constant, so the results do not depend on the day the tests run.
 */
#include "certified_component.h"

#include <gtest/gtest.h>

#include <string>

#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/revocation.h"
#include "zlwire/key_text.h"

namespace com {
namespace zelto {
namespace management {
namespace {

constexpr uint64_t kNow = 1800000000;  // 2027-01-15

// The same fill byte gives the same pair: 1 is the trusted fleet, 2 and 3 are authorities the list
// does not name.
AuthorityKeyPair authority(uint8_t fill) {
    AuthoritySeed seed{};
    seed.fill(fill);
    return AuthorityKeyPair::fromSeed(seed);
}

struct Operator {
    AuthorityKeyPair fleet = authority(1);
    noise::KeyPair device = noise::KeyPair::generate();
    KnownComponents known;

    Operator() {
        // The patterns cover gw-1 and gw-2 but exclude gw-9. The second argument is the file name
        // that the refusal texts quote.
        known = parseKnownComponents(
            "@cert-authority *.plant.example,!gw-9.plant.example "
            "zelto-ed25519 " +
                keyToBase64(fleet.publicKey) + " fleet\n",
            "known");
    }
    // Valid for a day on either side of kNow. The authority is not set here: signing puts in the
    // signer's key, which the stranger's case relies on.
    Certificate fields() const {
        Certificate c;
        c.kind = CertificateKind::kComponent;
        c.key = device.publicKey;
        c.serial = 31;
        c.validAfter = kNow - 86400;
        c.validBefore = kNow + 86400;
        c.name = "gw-1";
        c.principals = {"gw-1.plant.example:15903"};
        return c;
    }
    // Folds the outcome into one string, so a case can expect success or a reason alike; accepting
    // with the wrong key shows up as its own text.
    std::string why(const std::string& certificate, const std::string& host = "gw-1.plant.example",
                    uint16_t port = 15903, const RevocationFile& lists = RevocationFile()) const {
        IdentityKey key{};
        std::string reason;
        if (acceptComponentCertificate(certificate, host, port, known, lists, kNow, key, reason))
            return key == device.publicKey ? "(accepted)" : "(accepted another key)";
        return reason;
    }
};

// Each check of a component's certificate, with the reason the client gives.
TEST(ComponentCertificate, EachCheckRefusesWithItsReason) {
    const Operator o;
    // Signed by the trusted fleet later on, so its kind is what gets it refused.
    Certificate client = o.fields();
    client.kind = CertificateKind::kClient;
    client.principals.clear();
    client.role = ClientRole::kAdmin;
    Certificate expired = o.fields();
    // Ten seconds past, yet still after validAfter, so the period itself stays well ordered.
    expired.validBefore = kNow - 10;
    Certificate gw9 = o.fields();
    gw9.principals = {"gw-9.plant.example:15903"};
    std::string forged = signCertificate(o.fields(), o.fleet);
    // Changes one bit at offset 41 after signing: the bytes still parse, but the signature no
    // longer matches them.
    forged[8 + 1 + 32] ^= 1;  // the serial, after magic, kind and key
    const AuthorityKeyPair stranger = authority(2);
    const struct {
        std::string certificate;
        std::string host;
        std::string why;
    } cases[] = {
        {signCertificate(o.fields(), o.fleet), "gw-1.plant.example", "(accepted)"},
        {signCertificate(o.fields(), o.fleet), "GW-1.Plant.Example", "(accepted)"},
        {"zlcert01", "gw-1.plant.example", "it is malformed: "},
        {signCertificate(client, o.fleet), "gw-1.plant.example", "it is a client's certificate"},
        {signCertificate(o.fields(), stranger), "gw-1.plant.example",
         "it is signed by authority " + authorityFingerprint(stranger.publicKey) +
             ", which no @cert-authority line of known trusts for gw-1.plant.example:15903"},
        // The line's patterns leave gw-9 out, whatever its certificate says.
        {signCertificate(gw9, o.fleet), "gw-9.plant.example",
         "it is signed by authority " + authorityFingerprint(o.fleet.publicKey) +
             ", which no @cert-authority line of known trusts for gw-9.plant.example:15903"},
        {forged, "gw-1.plant.example",
         "it does not verify: it is not signed by the authority it names"},
        {signCertificate(o.fields(), o.fleet), "gw-2.plant.example",
         "it does not name gw-2.plant.example:15903 among the addresses it certifies"},
        {signCertificate(expired, o.fleet), "gw-1.plant.example", "it expired at "},
    };
    for (const auto& c : cases) {
        const std::string why = o.why(c.certificate, c.host);
        // rfind at position 0 tests for a prefix, because the malformed and expired texts go on
        // with details not fixed here. "(accepted)" still differs from "(accepted another key)" at
        // its closing bracket.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << "expected \"" << c.why << "\", got \"" << why << "\"";
    }
}

TEST(ComponentCertificate, TheClientsRevocationListRefusesItBySerialAndByKey) {
    const Operator o;
    const std::string certificate = signCertificate(o.fields(), o.fleet);
    RevocationList list;
    list.number = 4;
    list.serials = {31};
    RevocationFile bySerial;
    // Signing and parsing the list gives it the authority by which find() looks it up.
    bySerial.lists = {parseRevocationList(signRevocationList(list, o.fleet))};
    EXPECT_EQ(o.why(certificate, "gw-1.plant.example", 15903, bySerial),
              "its serial 31 is revoked by the authority's list 4");
    // The serial is checked before the key, so it has to go for the key's reason to appear.
    list.serials.clear();
    list.keys = {o.device.publicKey};
    RevocationFile byKey;
    byKey.lists = {parseRevocationList(signRevocationList(list, o.fleet))};
    EXPECT_EQ(o.why(certificate, "gw-1.plant.example", 15903, byKey),
              "its key is revoked by the authority's list 4");
    // Another authority's list does not touch it.
    RevocationFile other;
    // This list still names the device's key, but the lookup goes by the certificate's authority,
    // the fleet, and finds nothing.
    other.lists = {parseRevocationList(signRevocationList(list, authority(3)))};
    EXPECT_EQ(o.why(certificate, "gw-1.plant.example", 15903, other), "(accepted)");
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
