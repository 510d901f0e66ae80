// --fingerprint and --scan-key as probectl runs them: what each prints where, and the status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "command_line_fixture.h"
#include "fake_component.h"
#include "key_generation.h"
#include "key_scan.h"
#include "probectl/options.h"
#include "probectl/session.h"
#include "process.h"
#include "run_state.h"
#include "zlclient.h"
#include "zlidentity/identity.h"
#include "zlidentity/identity_file.h"

namespace {

namespace management = com::zelto::management;
using management::FakeComponent;
using management::FakePeer;

struct Printed {
    int status;
    std::string out;
    std::string err;
};

// Runs `command` with the options of `args` (no program name).
Printed run(int (*command)(std::ostream&, std::ostream&), std::vector<std::string> args) {
    EXPECT_EQ(parseCommandLine(std::move(args)), ParseOutcome::kAccepted) << rejectionReason();
    std::ostringstream out, err;
    const int status = command(out, err);
    return {status, out.str(), err.str()};
}

TEST(Fingerprint, ShowsTheKeyOfAPrivateOrPublicFileAndRefusesWhatCannotBeUsed) {
    zltest::TempDir dir;
    const management::IdentityKeyPair pair = management::IdentityKeyPair::generate();
    const std::string path = dir.file("id");
    management::writeKeyPairFiles(path, pair, "ops laptop of Ann");
    const std::string fp = "Key fingerprint: " + management::fingerprint(pair.publicKey) + "\n";
    const std::string key = "zelto-x25519 " + management::keyToBase64(pair.publicKey);
    const std::string loose = dir.file("loose");
    zltest::writeFile(loose, management::formatPrivateKey(pair));
    ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
    const std::string garbage = dir.file("garbage");
    zltest::writeFile(garbage, "not a key\n");
    const struct {
        std::string file;
        Printed printed;
    } cases[] = {
        {path, {0, fp + key + "\n", ""}},
        {path + ".pub", {0, fp + key + " ops laptop of Ann\n", ""}},
        {loose,
         {2, "",
          "probectl: key file " + loose +
              ": permissions 0644 are too open: group or others have access to the key (chmod "
              "600 it)\n"}},
        {dir.file("none"),
         {2, "",
          "probectl: public key file " + dir.file("none") + ": No such file or directory\n"}},
    };
    for (const auto& c : cases) {
        const Printed p = run(printKeyFingerprint, {"--fingerprint", c.file});
        EXPECT_EQ(p.status, c.printed.status) << c.file;
        EXPECT_EQ(p.out, c.printed.out) << c.file;
        EXPECT_EQ(p.err, c.printed.err) << c.file;
    }
    const Printed bad = run(printKeyFingerprint, {"--fingerprint", garbage});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind("probectl: public key file " + garbage + ": ", 0), 0u) << bad.err;
}

TEST(ScanKey, PrintsTheKnownComponentsLineAndTheFingerprint) {
    const management::IdentityKeyPair component = management::IdentityKeyPair::generate();
    // The scan needs no key of the client's: a setting that names none that exists is not read.
    ::setenv("ZL_MANAGEMENT_KEY_FILE", "/nonexistent/id_zelto", 1);
    FakeComponent fake([&](FakePeer& peer) { management::authenticate(peer, component); });
    const std::string port = std::to_string(fake.port());
    const Printed p = run(scanKey, {"-n", "LocalHost", "-p", port, "--scan-key"});
    ::unsetenv("ZL_MANAGEMENT_KEY_FILE");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, management::knownComponentLine("localhost", fake.port(), component.publicKey));
    EXPECT_EQ(p.out, "localhost:" + port + " zelto-x25519 " +
                         management::keyToBase64(component.publicKey) + "\n");
    EXPECT_EQ(p.err,
              "# localhost:" + port + " " + management::fingerprint(component.publicKey) + "\n");
}

TEST(ScanKey, FailsWithStatusOneWhenThereIsNoKeyToShow) {
    const struct {
        const char* name;
        FakeComponent::Script script;
        std::string err;  // "@" for the address
    } cases[] = {
        {"no_key", [](FakePeer& peer) { management::welcome(peer); },
         "probectl: the component at @ has no key: it accepts clients without one\n"},
        {"refusal_naming_no_key",
         [](FakePeer& peer) {
             peer.receive();
             peer.send(management::makeError("authentication required: no"));
         },
         "probectl: the component at @ refused the connection without naming its key: "
         "authentication required: no\n"},
        {"closed", [](FakePeer& peer) { peer.receive(); },
         "probectl: the component at @ closed the connection\n"},
    };
    for (const auto& c : cases) {
        FakeComponent fake(c.script);
        const Printed p =
            run(scanKey, {"-n", "127.0.0.1", "-p", std::to_string(fake.port()), "--scan-key"});
        std::string expected = c.err;
        expected.replace(expected.find('@'), 1, "127.0.0.1:" + std::to_string(fake.port()));
        EXPECT_EQ(p.status, 1) << c.name;
        EXPECT_EQ(p.out, "") << c.name;
        EXPECT_EQ(p.err, expected) << c.name;
    }
    const std::string port = std::to_string(zltest::freePort());
    const Printed refused = run(scanKey, {"-n", "127.0.0.1", "-p", port, "--scan-key"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "probectl: connection refused by 127.0.0.1:" + port + "\n");
}

// -w waits for a component to come up; one that is up and offers a key the client has not
// pinned will not change by waiting: the first attempt's failure ends the run.
TEST(WaitForComponent, EndsAtOnceWhenTheComponentsKeyIsNotPinned) {
    zltest::TempDir dir;
    management::writeKeyPairFiles(dir.file("id"), management::IdentityKeyPair::generate(), "t");
    ::setenv("ZL_MANAGEMENT_KEY_FILE", dir.file("id").c_str(), 1);
    ::setenv("ZL_KNOWN_COMPONENTS_FILE", dir.file("known").c_str(), 1);
    const management::IdentityKeyPair component = management::IdentityKeyPair::generate();
    std::atomic<int> connections{0};
    FakeComponent fake(
        [&](FakePeer& peer) {
            ++connections;
            management::authenticate(peer, component);
        },
        "127.0.0.1", 50);
    const Printed p = run(
        [](std::ostream&, std::ostream& err) {
            RunState state;
            try {
                connectToComponent(state);
            } catch (const com::zelto::generic_component::GenericComponentKeyException& e) {
                err << e.what();
                return 1;
            }
            return 0;
        },
        {"-n", "127.0.0.1", "-p", std::to_string(fake.port()), "-W", "5", "-N"});
    ::unsetenv("ZL_MANAGEMENT_KEY_FILE");
    ::unsetenv("ZL_KNOWN_COMPONENTS_FILE");
    EXPECT_EQ(p.status, 1);
    // The one connection that asked for the key, and no attempt after it.
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(p.err.rfind("the component at 127.0.0.1:" + std::to_string(fake.port()) +
                              " is not in " + dir.file("known") + ": its key is " +
                              management::fingerprint(component.publicKey),
                          0),
              0u)
        << p.err;
}

// The changed-key text is the library's own on several lines and is shown so; any other failure
// may carry what the component sent and shows no line end or control character raw.
TEST(FailureText, KeepsOnlyTheLineEndsOfTheLibrarysKeyTexts) {
    namespace gc = com::zelto::generic_component;
    EXPECT_EQ(shownFailureText(gc::GenericComponentKeyException("A HAS CHANGED\nremove\x1b[2J")),
              "A HAS CHANGED\nremove\\x1b[2J");
    EXPECT_EQ(shownFailureText(gc::GenericComponentManagementException("refused: a\nforged line")),
              "refused: a\\x0aforged line");
}

}  // namespace
