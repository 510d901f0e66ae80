// zlkey as a whole process: the files it makes, what it prints and its exit statuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "zlidentity/identity_file.h"

namespace {

namespace management = com::zelto::management;

zltest::Result zlkey(const std::vector<std::string>& args) {
    zltest::RunOptions options;
    options.setEnv = {"LC_ALL=C"};
    options.timeoutMs = 30000;  // generous: under qemu-arm every process starts slowly
    return zltest::run(zltest::programPath("zlkey/zlkey"), args, options);
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// An authority and a client key in a scratch folder.
struct Keys {
    zltest::TempDir dir;
    std::string authority = dir.file("ca");
    std::string client = dir.file("ann");
    std::string component = dir.file("gw");
    management::AuthorityKeyPair authorityPair;
    Keys() {
        const zltest::Result made = zlkey({"--new-authority", authority, "--comment", "fleet CA"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        authorityPair = management::readAuthorityKeyFile(authority);
        management::writeKeyPairFiles(client, management::IdentityKeyPair::generate(), "ann@lap");
        management::writeKeyPairFiles(component, management::IdentityKeyPair::generate(), "gw-1");
    }
    std::string fp() const { return management::authorityFingerprint(authorityPair.publicKey); }
};

TEST(Zlkey, NewAuthorityMakesOwnerOnlyKeyAndPublicLineAndNeverReplacesWithoutForce) {
    Keys k;
    EXPECT_EQ(modeOf(k.authority), 0600u);
    EXPECT_EQ(modeOf(k.authority + ".pub"), 0644u);
    const std::string pub = zltest::readFile(k.authority + ".pub");
    EXPECT_EQ(pub, management::formatAuthorityPublicKey(k.authorityPair.publicKey, "fleet CA"));

    const zltest::Result again = zlkey({"--new-authority", k.authority});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "zlkey: cannot create " + k.authority +
                             ": it exists already (nothing was replaced; --force replaces it)\n");
    EXPECT_EQ(zltest::readFile(k.authority + ".pub"), pub);

    const zltest::Result forced = zlkey({"--new-authority", k.authority, "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    const management::AuthorityKeyPair fresh = management::readAuthorityKeyFile(k.authority);
    EXPECT_NE(fresh.publicKey, k.authorityPair.publicKey);
    EXPECT_EQ(modeOf(k.authority), 0600u);
    EXPECT_EQ(forced.out, "Authority key saved in " + k.authority + "\nPublic key saved in " +
                              k.authority + ".pub\nAuthority fingerprint: " +
                              management::authorityFingerprint(fresh.publicKey) + "\n" +
                              zltest::readFile(k.authority + ".pub"));

    ASSERT_EQ(::chmod(k.authority.c_str(), 0640), 0);
    const zltest::Result open = zlkey({"--fingerprint", k.authority});
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_EQ(open.err, "zlkey: authority key file " + k.authority +
                            ": permissions 0640 are too open: group or others have access to "
                            "the key (chmod 600 it)\n");
}

TEST(Zlkey, SignsAClientKeyAndShowsTheCertificate) {
    Keys k;
    const zltest::Result r = zlkey({"--sign-client", k.client + ".pub", "--authority", k.authority,
                                    "--role", "admin", "--name", "Ann \"the admin\"", "--serial",
                                    "17", "--valid", "2027-01-01:2028-01-01T12:00:00Z"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string certPath = k.client + "-cert.pub";
    EXPECT_EQ(modeOf(certPath), 0644u);
    const management::CertificateText cert = management::readCertificateFile(certPath);
    const management::Certificate& c = cert.certificate;
    EXPECT_TRUE(management::verifyCertificateSignature(c));
    EXPECT_EQ(c.authority, k.authorityPair.publicKey);
    EXPECT_EQ(c.key, management::readPublicKeyFile(k.client + ".pub").key);
    EXPECT_EQ(cert.comment, "ann@lap");
    EXPECT_EQ(r.out, "Certificate saved in " + certPath +
                         ": serial 17 \"Ann \\\"the admin\\\"\" (admin) by authority " + k.fp() +
                         ", valid from 2027-01-01T00:00:00Z to 2028-01-01T12:00:00Z\n");

    const zltest::Result shown = zlkey({"--show", certPath});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, certPath +
                             ":\n"
                             "        Kind: client certificate\n"
                             "        Key: zelto-x25519 " +
                             management::fingerprint(c.key) +
                             "\n"
                             "        Serial: 17\n"
                             "        Name: \"Ann \\\"the admin\\\"\"\n"
                             "        Role: admin\n"
                             "        Valid: from 2027-01-01T00:00:00Z to 2028-01-01T12:00:00Z\n"
                             "        Authority: zelto-ed25519 " +
                             k.fp() + "\n        Signature: good\n        Fingerprint: " +
                             management::certificateFingerprint(cert.binary) + "\n");

    const zltest::Result fp = zlkey({"--fingerprint", certPath});
    EXPECT_EQ(fp.out, management::fingerprint(c.key) + " ann@lap (zelto-x25519-cert, certificate " +
                          management::certificateFingerprint(cert.binary) + ")\n");
    EXPECT_EQ(zlkey({"--fingerprint", k.authority + ".pub"}).out,
              k.fp() + " fleet CA (zelto-ed25519)\n");

    // The certificate is not replaced; a forged one is shown as such and fails.
    const zltest::Result again =
        zlkey({"--sign-client", k.client + ".pub", "--authority", k.authority, "--role", "monitor",
               "--name", "x", "--serial", "18", "--valid", "now:+1d"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "zlkey: cannot create " + certPath +
                             ": it exists already (nothing was replaced; --force replaces it)\n");
    management::Certificate forged = c;
    forged.serial = 99;
    zltest::writeFile(
        certPath, management::formatCertificateLine(management::serializeCertificate(forged), ""));
    const zltest::Result bad = zlkey({"--show", certPath});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.out.find("        Signature: BAD: not the authority's\n"), std::string::npos);
    EXPECT_EQ(bad.err, "zlkey: certificate file " + certPath +
                           ": the signature is not its authority's (damaged or forged): sign the "
                           "key again\n");
}

TEST(Zlkey, SignsAComponentForItsAddressesOnly) {
    Keys k;
    const std::string out = k.dir.file("gw.cert");
    const zltest::Result r =
        zlkey({"--sign-component", k.component + ".pub", "--authority", k.authority, "--principals",
               "gw-1.plant.example:15903,[fe80::1]:15903", "--name", "gw 1", "--serial", "18",
               "--valid", "2027-01-01:forever", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const management::Certificate c = management::readCertificateFile(out).certificate;
    EXPECT_EQ(c.kind, management::CertificateKind::kComponent);
    EXPECT_EQ(c.principals,
              (std::vector<std::string>{"gw-1.plant.example:15903", "[fe80::1]:15903"}));
    EXPECT_EQ(c.validBefore, management::kNoExpiry);
    const zltest::Result shown = zlkey({"--show", out});
    EXPECT_NE(shown.out.find("        Principals:\n                gw-1.plant.example:15903\n"
                             "                [fe80::1]:15903\n        Valid: from "
                             "2027-01-01T00:00:00Z to forever\n"),
              std::string::npos)
        << shown.out;

    const struct {
        std::vector<std::string> extra;
        std::string err;
    } cases[] = {
        {{"--principals", "GW-1:15903"},
         "zlkey: --principals: 'GW-1:15903' is not host:port as the known-components file writes "
         "it (lower case, IPv6 in brackets as in [fe80::1]:15903, port 1 to 65535)\n"},
        {{"--principals", "gw:1", "--valid", "2028-01-01:2027-01-01"},
         "zlkey: --valid: the end 2027-01-01T00:00:00Z is not after the start "
         "2028-01-01T00:00:00Z: give FROM before TO\n"},
        {{"--principals", "gw:1", "--valid", "now:later"},
         "zlkey: --valid: 'later' is not a time: give YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ, now, "
         "+30d, +12h or forever\n"},
    };
    for (const auto& c2 : cases) {
        std::vector<std::string> args = {"--sign-component",
                                         k.component + ".pub",
                                         "--authority",
                                         k.authority,
                                         "--name",
                                         "n",
                                         "--serial",
                                         "1",
                                         "-o",
                                         k.dir.file("x")};
        args.insert(args.end(), c2.extra.begin(), c2.extra.end());
        if (c2.extra.size() == 2) args.insert(args.end(), {"--valid", "now:+1d"});
        const zltest::Result bad = zlkey(args);
        EXPECT_EQ(bad.exitCode, 1);
        EXPECT_EQ(bad.err, c2.err);
    }
    // The authority's public line where its private file belongs (kept private, so that the
    // permissions are not what is refused).
    ASSERT_EQ(::chmod((k.authority + ".pub").c_str(), 0600), 0);
    const zltest::Result wrong =
        zlkey({"--sign-component", k.component + ".pub", "--authority", k.authority + ".pub",
               "--principals", "gw:1", "--name", "n", "--serial", "1", "--valid", "now:+1d", "-o",
               k.dir.file("y")});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.err, "zlkey: authority key file " + k.authority +
                             ".pub: holds an authority's public key (zelto-ed25519), not its "
                             "private key\n");
}

TEST(Zlkey, RevocationListsGrowByNumberAndKeepOtherAuthoritiesLists) {
    Keys k;
    const std::string other = k.dir.file("other-ca");
    ASSERT_EQ(zlkey({"--new-authority", other}).exitCode, 0);
    const std::string serials = k.dir.file("serials");
    zltest::writeFile(serials, "# left in March\n300\n  5  \n\n");
    const std::string list = k.dir.file("revoked");
    const zltest::Result first =
        zlkey({"--revoke", "--authority", other, "--number", "1", "--serial", "9", "-o", list});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(modeOf(list), 0644u);
    const zltest::Result second =
        zlkey({"--revoke", "--authority", k.authority, "--number", "1", "--serial", "17",
               "--update", list, "-o", list, "--force"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "zlkey: revocation file " + list + " holds no list of authority " +
                              k.fp() + ": give that authority's list, or leave out --update\n");

    // Two authorities in one file: the second added beside the first.
    const std::string both = k.dir.file("both");
    zltest::writeFile(both, zltest::readFile(list));
    ASSERT_EQ(::chmod(both.c_str(), 0644), 0);
    const std::string own = k.dir.file("own");
    ASSERT_EQ(zlkey({"--revoke", "--authority", k.authority, "--number", "3", "--serial", "17",
                     "-o", own})
                  .exitCode,
              0);
    zltest::writeFile(both, zltest::readFile(list) + zltest::readFile(own));

    const zltest::Result lower = zlkey({"--revoke", "--authority", k.authority, "--number", "3",
                                        "--update", both, "-o", both, "--force"});
    EXPECT_EQ(lower.exitCode, 1);
    EXPECT_EQ(lower.err,
              "zlkey: --number 3 is not greater than the old list's 3: give --number "
              "4 or more\n");

    const zltest::Result update =
        zlkey({"--revoke", "--authority", k.authority, "--number", "4", "--serials-file", serials,
               "--key", k.client + ".pub", "--update", both, "-o", both, "--force"});
    ASSERT_EQ(update.exitCode, 0) << update.err;
    EXPECT_NE(update.out.find(": 3 serials, 1 keys, issued "), std::string::npos) << update.out;
    const management::RevocationFile file = management::readRevocationFile(both);
    ASSERT_EQ(file.lists.size(), 2u);
    const management::RevocationList* mine = file.find(k.authorityPair.publicKey);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->number, 4u);
    EXPECT_EQ(mine->serials, (std::vector<uint64_t>{5, 17, 300}));
    EXPECT_TRUE(mine->isRevoked(management::readPublicKeyFile(k.client + ".pub").key));
    const management::RevocationList* theirs =
        file.find(management::readAuthorityKeyFile(other).publicKey);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->serials, (std::vector<uint64_t>{9}));

    const zltest::Result shown = zlkey({"--show-revocations", both});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find(both + ": 2 lists, every signature good\n"), std::string::npos);
    EXPECT_NE(shown.out.find("        Number: 4\n"), std::string::npos);
    EXPECT_NE(
        shown.out.find(
            "        Serials (3):\n                5\n                17\n"
            "                300\n        Keys (1):\n                "
            "zelto-x25519 " +
            management::fingerprint(management::readPublicKeyFile(k.client + ".pub").key) + "\n"),
        std::string::npos)
        << shown.out;

    zltest::writeFile(serials, "300\nthree\n");
    const zltest::Result badSerials =
        zlkey({"--revoke", "--authority", k.authority, "--number", "9", "--serials-file", serials,
               "-o", k.dir.file("z")});
    EXPECT_EQ(badSerials.exitCode, 1);
    EXPECT_EQ(badSerials.err, "zlkey: serials file " + serials +
                                  ": line 2: not a serial number (one decimal number per line, "
                                  "# comments)\n");
}

TEST(Zlkey, BadCommandLinesExitWithStatusTwoAndTheUsage) {
    const zltest::Result r = zlkey({"--sign-client", "a.pub", "--role", "root"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "zlkey: --role 'root' is not monitor or admin");
    EXPECT_NE(r.err.find("Usage:\n  zlkey --new-authority FILE"), std::string::npos);
    const zltest::Result help = zlkey({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.substr(0, 7), "Usage:\n");
    const zltest::Result missing = zlkey({"--show", "/nonexistent/cert"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err,
              "zlkey: certificate file /nonexistent/cert: No such file or directory\n");
}

}  // namespace
