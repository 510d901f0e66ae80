// probectl handing revocation lists to the keyed sample component, which trusts an authority
// through its clients file and keeps the lists in its revocation file: what it takes, what it
// refuses and why, who may hand one over, and that a list taken outlives a restart.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_component.h"
#include "process.h"
#include "zlclient.h"
#include "zlidentity/authority.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/revocation.h"

namespace {

namespace management = com::zelto::management;
using probectl_test::Component;
using probectl_test::KeyedSetup;
using zltest::Result;

// 2026-01-01T00:00:00Z and a day later.
constexpr uint64_t kIssued = 1767225600;
constexpr uint64_t kLater = kIssued + 86400;

std::string signedList(const management::AuthorityKeyPair& authority, uint64_t number,
                       uint64_t issuedAt, std::vector<uint64_t> serials) {
    management::RevocationList fields;
    fields.number = number;
    fields.issuedAt = issuedAt;
    fields.serials = std::move(serials);
    return management::signRevocationList(fields, authority);
}

class RevocationPush : public testing::Test {
  protected:
    // The component trusts `authority` for both roles; the client is listed plainly with
    // `role`. Its revocation file starts with list 5 of the authority.
    void start(const std::string& role = "admin") {
        keys = std::make_unique<KeyedSetup>(role);
        const std::string clients = keys->componentArgs().at(3);
        zltest::writeFile(clients,
                          zltest::readFile(clients) + "\n@cert-authority monitor,admin " +
                              management::formatAuthorityPublicKey(authority.publicKey, "fleet"));
        zltest::writeFile(revocationFile(), signedList(authority, 5, kIssued, {1}));
        restart();
    }
    // A new component process on the same files.
    void restart() {
        component.reset();
        std::vector<std::string> args = keys->componentArgs();
        args.insert(args.end(), {"--revocation-file", revocationFile()});
        component = std::make_unique<Component>(args);
        ASSERT_TRUE(component->ready()) << component->process().err();
        keys->pin(component->port());
    }
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-p", component->portText()});
        return probectl_test::probectl(args, keys->clientEnv());
    }
    // Writes `bytes` as a file to hand over and runs --setRevocationList with it.
    Result push(const std::string& bytes, std::vector<std::string> more = {}) {
        const std::string file = files.file("push-" + std::to_string(++pushes));
        zltest::writeFile(file, bytes);
        more.insert(more.begin(), {"--setRevocationList", file});
        return run(more);
    }
    std::string revocationFile() const { return files.file("revocations"); }
    std::string fp() const { return management::authorityFingerprint(authority.publicKey); }
    std::string held(uint64_t number, int serials, uint64_t issuedAt) const {
        return "Revocation list " + std::to_string(number) + " of authority " + fp() + ": " +
               std::to_string(serials) + " serials, 0 keys, issued " +
               (issuedAt == kIssued ? "2026-01-01T00:00:00Z" : "2026-01-02T00:00:00Z") + "\n";
    }

    const management::AuthorityKeyPair authority = management::AuthorityKeyPair::generate();
    zltest::TempDir files;
    int pushes = 0;
    std::unique_ptr<KeyedSetup> keys;
    std::unique_ptr<Component> component;
};

TEST_F(RevocationPush, ANewerListIsTakenKeptInTheFileAndShown) {
    start();
    const Result before = run({"--getRevocationLists"});
    EXPECT_EQ(before.exitCode, 0) << before.err;
    EXPECT_EQ(before.out, held(5, 1, kIssued));

    const std::string newer = signedList(authority, 7, kLater, {1, 2, 40});
    const Result r = push(newer, {"--getRevocationLists"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Revocation list 7 of authority " + fp() + " in force: 3 serials, 0 keys\n" +
                         held(7, 3, kLater));
    EXPECT_EQ(zltest::readFile(revocationFile()), newer);

    // The list taken is what the component starts with next time.
    restart();
    const Result after = run({"--json", "--getRevocationLists"});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "{\n  \"revocationLists\": [\n    {\n      \"authority\": \"" + fp() +
                             "\",\n      \"number\": \"7\",\n      \"serials\": 3,\n"
                             "      \"keys\": 0,\n      \"issuedAt\": \"2026-01-02T00:00:00Z\"\n"
                             "    }\n  ],\n  \"errors\": []\n}\n");
}

// Each refusal is the component's, word for word; the list in force and the file stay.
TEST_F(RevocationPush, OlderSameNumberAndUntrustedListsAreRefused) {
    start();
    const std::string inForce = zltest::readFile(revocationFile());
    const management::AuthorityKeyPair stranger = management::AuthorityKeyPair::generate();
    const struct {
        const char* name;
        std::string list;
        std::string refusal;
    } cases[] = {
        {"older", signedList(authority, 3, kLater, {}),
         "number 3 is not newer than the list in force (number 5)"},
        {"same number", signedList(authority, 5, kLater, {9}),
         "number 5 is not newer than the list in force (number 5)"},
        {"untrusted authority", signedList(stranger, 9, kLater, {1}),
         "its authority " + management::authorityFingerprint(stranger.publicKey) +
             " is not trusted here"},
    };
    for (const auto& c : cases) {
        const Result r = push(c.list);
        EXPECT_EQ(r.exitCode, 2) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "Set revocation list: revocation list refused: " + c.refusal + "\n")
            << c.name;
        EXPECT_EQ(zltest::readFile(revocationFile()), inForce) << c.name;
    }
    const Result shown = run({"--getRevocationLists"});
    EXPECT_EQ(shown.out, held(5, 1, kIssued));
}

// A list whose signature is not its authority's never leaves probectl: the file is refused
// before any connection, naming it.
TEST_F(RevocationPush, AForgedListIsRefusedBeforeConnecting) {
    start();
    std::string forged = signedList(authority, 9, kLater, {});
    forged[forged.size() - 10] ^= 0x20;
    const std::string file = files.file("forged");
    zltest::writeFile(file, forged);
    // No component listens on this port: a connection attempt would fail otherwise.
    const Result r = probectl_test::probectl(
        {"-p", std::to_string(zltest::freePort()), "--setRevocationList", file, "-N"},
        keys->clientEnv());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to read revocation file " + file +
                         ": list 1: the signature is not that of its authority " + fp() + "\n");
    // Ed25519 signs deterministically: the list the component started with, unchanged.
    EXPECT_EQ(zltest::readFile(revocationFile()), signedList(authority, 5, kIssued, {1}));
}

// A file of two lists: the one the component refuses fails alone, the other is taken.
TEST_F(RevocationPush, ListsOfAFileStandAlone) {
    start();
    const management::AuthorityKeyPair stranger = management::AuthorityKeyPair::generate();
    const std::string newer = signedList(authority, 6, kLater, {});
    const Result r = push(signedList(stranger, 1, kLater, {}) + newer);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Set revocation list 1 of 2: revocation list refused: its authority " +
                         management::authorityFingerprint(stranger.publicKey) +
                         " is not trusted here\n");
    EXPECT_EQ(r.out, "Revocation list 6 of authority " + fp() + " in force: 0 serials, 0 keys\n");
    EXPECT_EQ(zltest::readFile(revocationFile()), newer);
}

// What probectl never sends, the component refuses by itself: a list whose signature is not its
// authority's, handed over through the client library directly.
TEST_F(RevocationPush, TheComponentRefusesAForgedListByItself) {
    namespace gc = com::zelto::generic_component;
    start();
    std::string forged = signedList(authority, 9, kLater, {});
    forged[forged.size() - 10] ^= 0x20;
    ::setenv("ZL_MANAGEMENT_KEY_FILE", keys->clientKeyFile().c_str(), 1);
    ::setenv("ZL_KNOWN_COMPONENTS_FILE", keys->knownFile().c_str(), 1);
    gc::GenericComponentManagement* m = gc::connectToGenericComponentWithTimeout(
        "localhost", static_cast<unsigned short>(component->port()), probectl_test::kWaitMs);
    try {
        m->setRevocationList(forged);
        ADD_FAILURE() << "a forged list was taken";
    } catch (const gc::GenericComponentManagementException& e) {
        EXPECT_STREQ(e.what(), "revocation list refused: the signature does not verify");
    }
    const gc::GenericComponentRevocationSummary* taken =
        m->setRevocationList(signedList(authority, 6, kLater, {3, 4}));
    EXPECT_EQ(taken->authority, fp());
    EXPECT_EQ(taken->number, 6u);
    EXPECT_EQ(taken->serials, 2u);
    EXPECT_EQ(taken->keys, 0u);
    const gc::GenericComponentRevocationLists* lists = m->getRevocationLists();
    ASSERT_EQ(lists->getNumLists(), 1);
    EXPECT_EQ(lists->getList(0)->number, 6u);
    EXPECT_EQ(lists->getList(0)->issuedAt, kLater);
    gc::disconnectFromGenericComponent(m);
    ::unsetenv("ZL_MANAGEMENT_KEY_FILE");
    ::unsetenv("ZL_KNOWN_COMPONENTS_FILE");
}

TEST_F(RevocationPush, AMonitorMayLookButNotHandOver) {
    start("monitor");
    const std::string inForce = zltest::readFile(revocationFile());
    const Result r = push(signedList(authority, 8, kLater, {}), {"--getRevocationLists"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              "Set revocation list: permission denied: setRevocationList needs the admin role, "
              "and client \"e2e client\" has the monitor role\n");
    EXPECT_EQ(r.out, held(5, 1, kIssued));
    EXPECT_EQ(zltest::readFile(revocationFile()), inForce);
}

}  // namespace
