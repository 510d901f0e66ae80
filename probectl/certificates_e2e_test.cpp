// probectl and the sample component that know each other through an authority only: a client
// certified for a role, a component certified for its addresses, neither listed by key
// anywhere. First contact, later runs, a re-keyed component, roles an authority may grant,
// revocation at start and on reload, and device clocks that are wrong.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_component.h"
#include "late_time.h"
#include "process.h"
#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/revocation.h"
#include "zlwire/key_text.h"

namespace {

namespace management = com::zelto::management;
using management::AuthorityKeyPair;
using management::Certificate;
using management::CertificateKind;
using management::ClientRole;
using management::IdentityKeyPair;
using probectl_test::Component;
using zltest::Result;

constexpr uint64_t kDay = 86400;

uint64_t now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// One fleet: its authority, a device's key and files, an operator's key and files, all in one
// scratch folder.
class Fleet : public testing::Test {
  protected:
    Fleet() : authority(AuthorityKeyPair::generate()), operatorKey(IdentityKeyPair::generate()) {
        management::writeKeyPairFiles(dir.file("id_zelto"), operatorKey, "ann");
        // The operator trusts the authority for every local name of the device.
        zltest::writeFile(dir.file("known_components"),
                          "@cert-authority localhost,127.0.0.1 zelto-ed25519 " +
                              management::keyToBase64(authority.publicKey) + " fleet\n");
        certifyOperator(ClientRole::kAdmin, 17);
        clients("@cert-authority monitor,admin");
        // The operator holds no list yet: an empty file.
        zltest::writeFile(dir.file("client-revocations"), "");
    }

    // The device's clients file: the authority line with `roles`, and `more` lines.
    void clients(const std::string& roles, const std::string& more = "") {
        zltest::writeFile(dir.file("clients"), roles + " zelto-ed25519 " +
                                                   management::keyToBase64(authority.publicKey) +
                                                   " fleet\n" + more);
    }

    void certifyOperator(ClientRole role, uint64_t serial, uint64_t validFor = 30 * kDay,
                         const AuthorityKeyPair* signer = nullptr) {
        Certificate c;
        c.kind = CertificateKind::kClient;
        c.key = operatorKey.publicKey;
        c.serial = serial;
        c.validAfter = now() - kDay;
        c.validBefore = now() + validFor;
        c.role = role;
        c.name = "Ann";
        zltest::writeFile(dir.file("id_zelto-cert.pub"),
                          management::formatCertificateLine(
                              management::signCertificate(c, signer ? *signer : authority), "ann"));
    }

    // A device key and its certificate for localhost and 127.0.0.1 at `port`.
    void makeDevice(int port, const std::string& name) {
        device = IdentityKeyPair::generate();
        ::unlink(dir.file(name).c_str());
        ::unlink((dir.file(name) + ".pub").c_str());
        management::writeKeyPairFiles(dir.file(name), device, "device");
        Certificate c;
        c.kind = CertificateKind::kComponent;
        c.key = device.publicKey;
        c.serial = 1000 + static_cast<uint64_t>(port);
        c.validAfter = now() - kDay;
        c.validBefore = now() + 365 * kDay;
        c.name = "device";
        c.principals = {"localhost:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)};
        zltest::writeFile(
            dir.file(name + "-cert.pub"),
            management::formatCertificateLine(management::signCertificate(c, authority), "device"));
        deviceKeyFile = dir.file(name);
    }

    void start(std::vector<std::string> componentEnv = {}, int port = zltest::freePort()) {
        if (deviceKeyFile.empty()) makeDevice(port, "device");
        component = std::make_unique<Component>(
            std::vector<std::string>{"--key-file", deviceKeyFile, "--clients-file",
                                     dir.file("clients"), "--certificate-file",
                                     deviceKeyFile + "-cert.pub", "--revocation-file",
                                     dir.file("revocations")},
            port, std::move(componentEnv));
        ASSERT_TRUE(component->ready());
    }

    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-p", component->portText()});
        return probectl_test::probectl(
            args, probectl_test::env({"ZL_MANAGEMENT_KEY_FILE=" + dir.file("id_zelto"),
                                      "ZL_KNOWN_COMPONENTS_FILE=" + dir.file("known_components"),
                                      "ZL_CERTIFIED_COMPONENTS_FILE=" + dir.file("certified"),
                                      "ZL_REVOCATION_FILE=" + dir.file("client-revocations")}));
    }

    // The connections the component has accepted so far, by its own count.
    int accepted() {
        const Result r = run({"-r", "stats"});
        const std::size_t at = r.out.find("managementAccepted=");
        if (r.exitCode != 0 || at == std::string::npos) return -1;
        return std::stoi(r.out.substr(at + 19));
    }

    std::string at() const { return "localhost:" + component->portText(); }

    zltest::TempDir dir;
    AuthorityKeyPair authority;
    IdentityKeyPair operatorKey;
    IdentityKeyPair device;
    std::string deviceKeyFile;
    std::unique_ptr<Component> component;
};

TEST_F(Fleet, CertifiedOperatorAndDeviceMeetWithNoLineOfTheirOwn) {
    start();
    // First contact: the device offers its key and certificate, and the handshake goes on on
    // the same connection: one connection, beside the one that found the port open.
    EXPECT_EQ(accepted(), 2);
    ::unlink(dir.file("certified").c_str());
    const Result first = run({"-N", "-l", "DEBUG"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "Component name:    zlsample\n");
    EXPECT_EQ(first.err, "");
    // The operator's files are as they were, but for the cache of the device's certificate.
    EXPECT_EQ(zltest::readFile(dir.file("known_components")).find("zelto-x25519 "),
              std::string::npos);
    EXPECT_NE(zltest::readFile(dir.file("certified")).find(at() + " zelto-x25519-cert "),
              std::string::npos);
    // Who changed the level, as the certificate names them.
    EXPECT_NE(component->log().find("audit: client \"Ann\" " +
                                    management::fingerprint(operatorKey.publicKey) +
                                    " (admin, certificate 17 of authority \"fleet\") from "),
              std::string::npos)
        << component->log();
    // A later run finds the certificate in the cache: one connection, not a scan and another.
    const int before = accepted();
    ASSERT_GT(before, 0);
    EXPECT_EQ(run({"-N"}).exitCode, 0);
    EXPECT_EQ(accepted(), before + 2);  // the -N run and the stats run
}

TEST_F(Fleet, ARekeyedDeviceIsAcceptedWithNoChangeOnTheOperatorsSide) {
    start();
    ASSERT_EQ(run({"-N"}).exitCode, 0);
    const std::string cached = zltest::readFile(dir.file("certified"));
    const int port = component->port();
    component.reset();
    makeDevice(port, "device2");
    start({}, port);
    const Result r = run({"-N"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Component name:    zlsample\n");
    EXPECT_NE(zltest::readFile(dir.file("certified")), cached);
    // The new key and its certificate came in the refusal, and the handshake made again went on
    // on the same connection: the one that found the port open, the -N run, and the stats run.
    EXPECT_EQ(accepted(), 3);
}

// An operator who pinned the device by its key and is not listed on it holds a certificate that
// a component of version 3 would not read: it is sent once the device says it reads them, on the
// same connection.
TEST_F(Fleet, ACertificateHeldBackGoesOnTheSameConnection) {
    start();
    zltest::writeFile(dir.file("known_components"),
                      at() + " zelto-x25519 " + management::keyToBase64(device.publicKey) + "\n");
    const Result r = run({"-N"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Component name:    zlsample\n");
    EXPECT_EQ(accepted(), 3);
}

TEST_F(Fleet, ADeviceCertifiedForAnotherAddressIsRefused) {
    makeDevice(1, "device");  // certified for port 1 only
    start();
    const Result r = run({"-N"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to connect to remote component: the component at " + at() +
                         " offers a certificate that cannot be accepted: it does not name " + at() +
                         " among the addresses it certifies\n");
}

TEST_F(Fleet, TheAuthorityLineLimitsTheRolesItsCertificatesGrant) {
    clients("@cert-authority monitor");
    start();
    Result r = run({"-N"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("authentication failed: the client's certificate grants the admin role, "
                         "which authority \"fleet\" may not grant here"),
              std::string::npos)
        << r.err;
    certifyOperator(ClientRole::kMonitor, 18);
    r = run({"-N", "-l", "DEBUG"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "Component name:    zlsample\n");
    EXPECT_NE(r.err.find("permission denied: setLogLevel needs the admin role, and client \"Ann\" "
                         "has the monitor role"),
              std::string::npos)
        << r.err;
}

TEST_F(Fleet, ACertificateOfAnAuthorityNotTrustedIsRefused) {
    const AuthorityKeyPair stranger = AuthorityKeyPair::generate();
    certifyOperator(ClientRole::kAdmin, 17, 30 * kDay, &stranger);
    start();
    const Result r = run({"-N"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("authentication failed: the client's certificate is signed by an "
                         "authority not trusted here (" +
                         management::authorityFingerprint(stranger.publicKey) + ")"),
              std::string::npos)
        << r.err;
}

// A list at start refuses the certificate; a list made newer and read again on SIGHUP ends the
// revocation of another serial; the plain line of the clients file is untouched by either.
TEST_F(Fleet, RevocationAtStartAndOnReload) {
    management::RevocationList list;
    list.number = 1;
    list.issuedAt = now();
    list.serials = {17};
    zltest::writeFile(dir.file("revocations"), management::signRevocationList(list, authority));
    start();
    Result r = run({"-N"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("authentication failed: the client's certificate serial 17 is revoked "
                         "by authority \"fleet\""),
              std::string::npos)
        << r.err;
    EXPECT_NE(component->log().find("audit: revocation list 1 of authority \"fleet\" " +
                                    management::authorityFingerprint(authority.publicKey) +
                                    " in force: 1 serials, 0 keys"),
              std::string::npos)
        << component->log();
    list.number = 2;
    list.serials = {40};
    zltest::writeFile(dir.file("revocations"), management::signRevocationList(list, authority));
    component->process().signal(SIGHUP);
    bool taken = false;
    for (int i = 0; i < 300 && !taken; ++i) {
        taken = component->log().find("revocation list 2 of") != std::string::npos;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(taken) << component->log();
    r = run({"-N"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The device's clock after a power loss (1970), run ahead (2040), far ahead (2106). The
// certificate is valid for the month around today; the operator listed plainly as well
// (break-glass) gets in whatever the clock says.
TEST_F(Fleet, ClocksThatAreWrongNeverLockOutAPlainlyListedKey) {
    const struct {
        const char* label;
        int64_t when;
        bool certified;
    } cases[] = {
        {"1970", 86400, true},
        {"2040", zltest::k2040, false},
        {"2106", zltest::k2106 + 86400, false},
    };
    const IdentityKeyPair glass = IdentityKeyPair::generate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        clients("@cert-authority monitor,admin",
                "admin " + management::formatPublicKey(glass.publicKey, "break glass"));
        deviceKeyFile.clear();
        start(zltest::wallClockShift(zltest::secondsUntil(c.when)));
        Result r = run({"-N"});
        if (c.certified) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("authentication failed: the client's certificate expired at "),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("and the clock here reads " + std::string(c.label)),
                      std::string::npos)
                << r.err;
        }
        // The same operator with the break-glass key, listed plainly.
        ::unlink(dir.file("id_zelto").c_str());
        ::unlink(dir.file("id_zelto.pub").c_str());
        const std::string certificate = zltest::readFile(dir.file("id_zelto-cert.pub"));
        ::unlink(dir.file("id_zelto-cert.pub").c_str());
        management::writeKeyPairFiles(dir.file("id_zelto"), glass, "glass");
        r = run({"-N"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Component name:    zlsample\n");
        ::unlink(dir.file("id_zelto").c_str());
        ::unlink(dir.file("id_zelto.pub").c_str());
        management::writeKeyPairFiles(dir.file("id_zelto"), operatorKey, "ann");
        zltest::writeFile(dir.file("id_zelto-cert.pub"), certificate);
        component.reset();
    }
}

}  // namespace
