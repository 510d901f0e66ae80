#include "libzlagent/certificate_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zlidentity/validity.h"
#include "zlwire/codec.h"
#include "zlwire/key_text.h"

namespace com {
namespace zelto {
namespace agent {
namespace {

using namespace management;

constexpr uint64_t k2027 = 1798761600;  // 2027-01-01T00:00:00Z
constexpr uint64_t kDay = 86400;

AuthorityKeyPair authority(uint8_t fill) {
    AuthoritySeed seed{};
    seed.fill(fill);
    return AuthorityKeyPair::fromSeed(seed);
}

noise::KeyPair clientKey(uint8_t fill) {
    noise::Key secret{};
    secret.fill(fill);
    return noise::KeyPair::fromPrivateKey(secret);
}

struct Fixture {
    AuthorityKeyPair fleet = authority(1);
    AuthorityKeyPair other = authority(2);
    noise::KeyPair ann = clientKey(3);
    AcceptedClients clients;
    CertificateTrust trust;

    Fixture() {
        clients = parseAcceptedClients("@cert-authority monitor,admin zelto-ed25519 " +
                                       keyToBase64(fleet.publicKey) + " fleet\n" +
                                       "@cert-authority monitor zelto-ed25519 " +
                                       keyToBase64(other.publicKey) + " monitoring only\n");
        trust.timeFloor = kReleaseTimeFloor;
        trust.now = [] { return k2027 + 10 * kDay; };
    }

    Certificate fields(ClientRole role = ClientRole::kAdmin) const {
        Certificate c;
        c.kind = CertificateKind::kClient;
        c.key = ann.publicKey;
        c.serial = 17;
        c.validAfter = k2027;
        c.validBefore = k2027 + 30 * kDay;
        c.role = role;
        c.name = "Ann";
        return c;
    }

    std::string why(const std::string& certificate) const {
        ClientIdentity client;
        std::string reason;
        if (admitByCertificate(certificateToBase64(certificate), ann.publicKey, clients, trust,
                               client, reason))
            return "(admitted)";
        return reason;
    }
};

TEST(CertificateAdmission, AClientCertifiedByATrustedAuthorityHasItsRoleAndName) {
    Fixture f;
    ClientIdentity client;
    std::string why;
    ASSERT_TRUE(admitByCertificate(certificateToBase64(signCertificate(f.fields(), f.fleet)),
                                   f.ann.publicKey, f.clients, f.trust, client, why))
        << why;
    EXPECT_TRUE(client.keyed);
    EXPECT_TRUE(client.certified);
    EXPECT_EQ(client.name, "Ann");
    EXPECT_EQ(client.role, ClientRole::kAdmin);
    EXPECT_EQ(client.serial, 17u);
    EXPECT_EQ(client.authorityName, "fleet");
    EXPECT_EQ(client.fingerprint, fingerprint(f.ann.publicKey));
}

TEST(CertificateAdmission, EachCheckRefusesWithItsReason) {
    Fixture f;
    Certificate component = f.fields();
    component.kind = CertificateKind::kComponent;
    component.principals = {"gw-1:15903"};
    Certificate otherKey = f.fields();
    otherKey.key = clientKey(9).publicKey;
    std::string forged = signCertificate(f.fields(ClientRole::kMonitor), f.fleet);
    // The role byte sits right after the validity: a monitor made admin by hand.
    forged[8 + 1 + 32 + 8 + 8 + 8] = 2;
    Certificate expired = f.fields();
    expired.validBefore = k2027 + 5 * kDay;
    Certificate early = f.fields();
    early.validAfter = k2027 + 20 * kDay;
    const AuthorityKeyPair stranger = authority(5);

    const struct {
        std::string certificate;
        std::string why;
    } cases[] = {
        {"zlcert01", "is malformed: "},
        {signCertificate(component, f.fleet), "is a component's certificate"},
        {signCertificate(otherKey, f.fleet),
         "is for another key (" + fingerprint(clientKey(9).publicKey) + ")"},
        {signCertificate(f.fields(), stranger), "is signed by an authority not trusted here (" +
                                                    authorityFingerprint(stranger.publicKey) + ")"},
        {forged, "does not verify: it is not signed by the authority it names"},
        {signCertificate(f.fields(ClientRole::kAdmin), f.other),
         "grants the admin role, which authority \"monitoring only\" may not grant here"},
        {signCertificate(expired, f.fleet), "expired at 2027-01-06T00:00:00Z"},
        {signCertificate(early, f.fleet), "is not valid before 2027-01-21T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const std::string why = f.why(c.certificate);
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << "expected \"" << c.why << "\", got \"" << why << "\"";
    }
    // A monitor certificate from the authority limited to monitors is fine.
    EXPECT_EQ(f.why(signCertificate(f.fields(ClientRole::kMonitor), f.other)), "(admitted)");
}

TEST(CertificateAdmission, ARevocationListRefusesBySerialAndByKeyOfItsAuthorityOnly) {
    Fixture f;
    const std::string certificate = signCertificate(f.fields(), f.fleet);
    RevocationList bySerial;
    bySerial.number = 1;
    bySerial.issuedAt = k2027;
    bySerial.serials = {3, 17, 40};
    RevocationList byKey = bySerial;
    byKey.serials.clear();
    byKey.keys = {f.ann.publicKey};
    const struct {
        RevocationList fields;
        const AuthorityKeyPair* signer;
        std::string why;
    } cases[] = {
        {bySerial, &f.fleet, "serial 17 is revoked by authority \"fleet\""},
        {byKey, &f.fleet, "key is revoked by authority \"fleet\""},
        // The other authority's list names serial 17 too: not this certificate's.
        {bySerial, &f.other, "(admitted)"},
    };
    for (const auto& c : cases) {
        Fixture g;
        g.trust.revocations.lists = {parseRevocationList(signRevocationList(c.fields, *c.signer))};
        EXPECT_EQ(g.why(certificate), c.why);
    }
}

// A device back from a power loss reads 1970; one whose clock ran ahead reads 2040 or 2106. The
// certificate (2027-01-01 to 2027-01-31) is judged by the floor in the first case, by the clock in
// the others; the refusal names the clock's reading.
// A certificate remembered from an earlier handshake is not read again, but still judged: its
// text not base64 is malformed, and one seen before is refused once a list revokes it.
TEST(CertificateAdmission, ACertificateSeenBeforeIsStillJudgedEveryTime) {
    Fixture f;
    ClientIdentity client;
    std::string why;
    EXPECT_FALSE(admitByCertificate("AQI=x", f.ann.publicKey, f.clients, f.trust, client, why));
    EXPECT_EQ(why.rfind("is malformed: ", 0), 0u) << why;
    const std::string text = certificateToBase64(signCertificate(f.fields(), f.fleet));
    ASSERT_TRUE(admitByCertificate(text, f.ann.publicKey, f.clients, f.trust, client, why)) << why;
    EXPECT_NE(f.trust.verifiedBefore(f.trust.digestOf(text)), nullptr);
    // Another client's key with the text of Ann's: still for another key.
    EXPECT_FALSE(admitByCertificate(text, clientKey(9).publicKey, f.clients, f.trust, client, why));
    EXPECT_EQ(why, "is for another key (" + fingerprint(f.ann.publicKey) + ")");
    RevocationList list;
    list.number = 1;
    list.serials = {17};
    f.trust.revocations.lists = {parseRevocationList(signRevocationList(list, f.fleet))};
    EXPECT_FALSE(admitByCertificate(text, f.ann.publicKey, f.clients, f.trust, client, why));
    EXPECT_EQ(why, "serial 17 is revoked by authority \"fleet\"");
}

// An admission by a certificate remembered gives the client the identity that reading it anew
// gives, also when the certificate comes in as the cache makes room for it, or after it was
// forgotten.
TEST(CertificateAdmission, ACertificateSeenBeforeGivesTheSameIdentity) {
    const auto same = [](const ClientIdentity& a, const ClientIdentity& b) {
        return a.keyed == b.keyed && a.key == b.key && a.name == b.name &&
               a.fingerprint == b.fingerprint && a.role == b.role && a.certified == b.certified &&
               a.serial == b.serial && a.authority == b.authority &&
               a.authorityName == b.authorityName;
    };
    const auto fill = [](const CertificateTrust& trust, uint32_t count, uint32_t from) {
        for (uint32_t n = from; n < from + count; ++n) {
            CertificateTrust::TextDigest d{};
            for (int b = 0; b < 4; ++b) d[b] = static_cast<uint8_t>(n >> (8 * b));
            Certificate c;
            c.serial = n;
            trust.rememberVerified(d, c);
        }
    };
    Fixture f;
    const std::string text = certificateToBase64(signCertificate(f.fields(), f.fleet));
    const CertificateTrust::TextDigest digest = f.trust.digestOf(text);
    ClientIdentity first;
    std::string why;
    // Into a full cache: the oldest entry leaves for it.
    fill(f.trust, 1024, 0);
    ASSERT_TRUE(admitByCertificate(text, f.ann.publicKey, f.clients, f.trust, first, why)) << why;
    EXPECT_EQ(first.fingerprint, fingerprint(f.ann.publicKey));
    EXPECT_EQ(first.name, "Ann");
    ASSERT_NE(f.trust.verifiedBefore(digest), nullptr);
    ClientIdentity again;
    ASSERT_TRUE(admitByCertificate(text, f.ann.publicKey, f.clients, f.trust, again, why)) << why;
    EXPECT_TRUE(same(first, again));
    // Forgotten behind 1,024 others, then read and verified again.
    fill(f.trust, 1024, 5000);
    ASSERT_EQ(f.trust.verifiedBefore(digest), nullptr);
    ClientIdentity anew;
    ASSERT_TRUE(admitByCertificate(text, f.ann.publicKey, f.clients, f.trust, anew, why)) << why;
    EXPECT_TRUE(same(first, anew));
}

// The digests are keyed: a copy of the trust (a new revocation list) still finds what the trust
// remembered, while a trust made anew has a key of its own, which no peer knows in advance.
TEST(CertificateAdmission, TheCacheOfATrustGoesWithItsCopies) {
    Fixture f;
    const std::string text = certificateToBase64(signCertificate(f.fields(), f.fleet));
    ClientIdentity client;
    std::string why;
    ASSERT_TRUE(admitByCertificate(text, f.ann.publicKey, f.clients, f.trust, client, why)) << why;
    const CertificateTrust copy = f.trust;
    EXPECT_EQ(copy.digestOf(text), f.trust.digestOf(text));
    EXPECT_NE(copy.verifiedBefore(copy.digestOf(text)), nullptr);
    const CertificateTrust anew;
    EXPECT_NE(anew.digestOf(text), f.trust.digestOf(text));
    EXPECT_EQ(anew.verifiedBefore(anew.digestOf(text)), nullptr);
    EXPECT_NE(f.trust.digestOf(text), f.trust.digestOf(text + "A"));
}

TEST(CertificateAdmission, ClocksThatAreWrong) {
    const struct {
        uint64_t now;
        std::string why;
    } cases[] = {
        {0, "(admitted)"},
        {2208988800,
         "expired at 2027-01-31T00:00:00Z and the clock here reads "
         "2040-01-01T00:00:00Z: renew the certificate, or set the clock right if it "
         "is wrong"},
        {4291747200,
         "expired at 2027-01-31T00:00:00Z and the clock here reads "
         "2106-01-01T00:00:00Z: renew the certificate, or set the clock right if it "
         "is wrong"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.trust.now = [now = c.now] { return now; };
        EXPECT_EQ(f.why(signCertificate(f.fields(), f.fleet)), c.why) << c.now;
    }
    // A floor raised by a list issued after the certificate expired: expired even at 1970.
    Fixture f;
    f.trust.now = [] { return uint64_t{0}; };
    f.trust.timeFloor = k2027 + 60 * kDay;
    EXPECT_EQ(f.why(signCertificate(f.fields(), f.fleet)).rfind("expired at 2027-01-31", 0), 0u);
}

TEST(CertificateAdmission, AnAdmittedClientIsCheckedAgainAfterAChange) {
    Fixture f;
    ClientIdentity client;
    std::string why;
    ASSERT_TRUE(admitByCertificate(certificateToBase64(signCertificate(f.fields(), f.fleet)),
                                   f.ann.publicKey, f.clients, f.trust, client, why));
    EXPECT_FALSE(dismissalOf(client, f.clients, f.trust));
    RevocationList list;
    list.number = 2;
    list.serials = {17};
    CertificateTrust revoked = f.trust;
    revoked.revocations.lists = {parseRevocationList(signRevocationList(list, f.fleet))};
    const auto revokedOne = dismissalOf(client, f.clients, revoked);
    ASSERT_TRUE(revokedOne);
    EXPECT_EQ(revokedOne->told, "closed: the client's certificate was revoked");
    EXPECT_EQ(revokedOne->audited, "closed: certificate revoked");
    const AcceptedClients without = parseAcceptedClients(
        "@cert-authority monitor zelto-ed25519 " + keyToBase64(f.fleet.publicKey) + " fleet\n");
    const auto untrusted = dismissalOf(client, without, f.trust);
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(untrusted->told,
              "closed: the authority of the client's certificate is no longer trusted here");
    EXPECT_EQ(untrusted->audited, "closed: authority no longer trusted");
}

std::string rawFrame(const std::string& payload) {
    const auto size = static_cast<uint32_t>(payload.size());
    return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)} +
           payload;
}

std::string frame(const std::string& json) {
    std::string out;
    appendFrame(out, Json::parse(json));
    return out;
}

TEST(CertificateFrame, OnlyALeadingCertificateFrameIsTakenOff) {
    const std::string request = frame(R"({"id":1,"op":"ping","type":"request"})");
    const struct {
        std::string payload;
        bool ok;
        bool found;
        std::string rest;
        std::string error;
    } cases[] = {
        {"", true, false, "", ""},
        {request, true, false, request, ""},
        {frame(R"({"certificate":"AQID","type":"certificate"})") + request, true, true, request,
         ""},
        {frame(R"({"certificate":"AQID","type":"certificate"})"), true, true, "", ""},
        // Another key order, spacing or an escape: read in full, to the same result.
        {rawFrame(R"({"type":"certificate", "certificate":"AQID"})") + request, true, true, request,
         ""},
        {rawFrame(R"({"certificate":"AQ\u0049D","type":"certificate"})"), true, true, "", ""},
        {frame(R"({"certificate":7,"type":"certificate"})"), false, true, "",
         "is malformed: its frame has no valid \"certificate\" (a text)"},
        // Its text is taken as it is: whether it is a certificate is the admission's to say.
        {frame(R"({"certificate":"AQI=x","type":"certificate"})"), true, true, "", ""},
        // A certificate frame behind a request is the first flight's to refuse.
        {request + frame(R"({"certificate":"AQID","type":"certificate"})"), true, false,
         request + frame(R"({"certificate":"AQID","type":"certificate"})"), ""},
    };
    for (const auto& c : cases) {
        std::string payload = c.payload;
        std::string taken;
        bool found = false;
        std::string error;
        EXPECT_EQ(takeCertificateFrame(payload, taken, found, error), c.ok) << c.payload;
        EXPECT_EQ(found, c.found) << c.payload;
        if (c.ok) {
            EXPECT_EQ(payload, c.rest);
            if (c.found) {
                EXPECT_TRUE(taken == "AQID" || taken == "AQI=x") << taken;
            }
        } else {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

// The verified signatures a component remembers: the last 1,024, the oldest forgotten first, and
// digests that differ only past their first bytes (where the lookup's hash does not look) told
// apart.
TEST(CertificateTrustTest, RemembersTheLast1024VerifiedDigests) {
    CertificateTrust trust;
    const auto digestOf = [](uint32_t n) {
        CertificateTrust::TextDigest d{};
        d.fill(0x77);
        for (int b = 0; b < 4; ++b) d[12 + b] = static_cast<uint8_t>(n >> (8 * b));
        return d;
    };
    const auto certificateOf = [](uint32_t n) {
        Certificate c;
        c.serial = n;
        return c;
    };
    const auto remembered = [&](uint32_t n) {
        const Certificate* c = trust.verifiedBefore(digestOf(n));
        return c != nullptr && c->serial == n;
    };
    EXPECT_FALSE(remembered(0));
    for (uint32_t n = 0; n < 1024; ++n) trust.rememberVerified(digestOf(n), certificateOf(n));
    for (uint32_t n = 0; n < 1024; ++n) EXPECT_TRUE(remembered(n)) << n;
    // Remembering one again makes no second entry: it still leaves in its turn.
    trust.rememberVerified(digestOf(5), certificateOf(5));
    trust.rememberVerified(digestOf(1024), certificateOf(1024));
    EXPECT_FALSE(remembered(0));
    for (uint32_t n = 1; n <= 1024; ++n) EXPECT_TRUE(remembered(n)) << n;
    for (uint32_t n = 1025; n < 1030; ++n) trust.rememberVerified(digestOf(n), certificateOf(n));
    EXPECT_FALSE(remembered(5));
    EXPECT_TRUE(remembered(6));
    EXPECT_EQ(trust.verifiedBefore(digestOf(2000)), nullptr);
}

}  // namespace
}  // namespace agent
}  // namespace zelto
}  // namespace com
