// probectl with identity keys against the sample component holding its own key and clients file:
// the pinned handshake, the roles, and first contact with --scan-key and --accept-new.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_component.h"
#include "process.h"

namespace {

namespace management = com::zelto::management;
using probectl_test::KeyedComponent;
using probectl_test::probectl;
using zltest::Result;

// The pin is written after start(), because it is recorded under the component's port. The same
// order holds in the other tests here that pin a key.
TEST_F(KeyedComponent, PinnedAdminClientQueriesAndChangesState) {
    start();
    keys->pin(component->port());
    // The level printed for -O is read back after -l has set it, so DEBUG in the output shows the
    // level the component reports after the change.
    const Result r = run({"-N", "-l", "DEBUG", "-O"}, keys->clientEnv());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Component name:    zlsample\nLog level:         DEBUG\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(KeyedComponent, MonitorClientQueriesButMayNotChangeState) {
    start("monitor");
    keys->pin(component->port());
    const Result r = run({"-N", "-l", "DEBUG"}, keys->clientEnv());
    // Status 2 stands for a run that connected but had an action refused. The name asked for by -N
    // is still printed, so one refused action does not take the results of the others with it.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.out.find("Component name:    zlsample\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("permission denied: setLogLevel needs the admin role, and client \"e2e "
                         "client\" has the monitor role"),
              std::string::npos)
        << r.err;
}

TEST_F(KeyedComponent, UnlistedClientIsRefused) {
    start("");
    keys->pin(component->port());
    const Result r = run({"-N"}, keys->clientEnv());
    // Here the connection itself fails, so the status is 1 where the refused action of a monitor
    // gives 2, and no result reaches standard output.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to connect to remote component: the component at " + at() +
                         " refused the management key: authentication failed: the client key " +
                         management::fingerprint(keys->client().publicKey) +
                         " is not accepted here. Have its operator list your public key in its "
                         "clients file (probectl --fingerprint KEYFILE prints the line)\n");
}

// The client has its key but no pin is written, so the refusal comes from the client's own check
// of the component. The expected text is compared whole, including the --scan-key command with the
// port of this run, since an operator is meant to copy it.
TEST_F(KeyedComponent, UnknownComponentIsRefusedNamingItsFingerprint) {
    start();
    const Result r = run({"-N"}, keys->clientEnv());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to connect to remote component: the component at " + at() +
                         " is not in " + keys->knownFile() + ": its key is " +
                         management::fingerprint(keys->component().publicKey) +
                         ". Check that fingerprint with the component's operator, then add it "
                         "with \"probectl -n localhost -p " +
                         component->portText() + " --scan-key >> " + keys->knownFile() +
                         "\", or connect once with --accept-new\n");
}

TEST_F(KeyedComponent, ScanKeyPrintsTheLineThatPinsIt) {
    start();
    // The scan gets the plain test environment and not the client's, since it needs no key of its
    // own.
    const Result scan = run({"--scan-key"}, probectl_test::env());
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    // Standard output must hold this line and nothing else, as it is meant to be redirected into
    // the file. The fingerprint to check goes to standard error, where a redirection leaves it
    // visible.
    EXPECT_EQ(scan.out, management::knownComponentLine("localhost", component->port(),
                                                       keys->component().publicKey));
    EXPECT_EQ(scan.err,
              "# " + at() + " " + management::fingerprint(keys->component().publicKey) + "\n");
    // What it printed, appended to the file, lets the keyed client in.
    zltest::writeFile(keys->knownFile(), scan.out);
    const Result r = run({"-N"}, keys->clientEnv());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Component name:    zlsample\n");
}

// The first run finds no recorded key, connects and tells what it recorded. The second must find
// that record: it says nothing, and the file still holds the one line, so repeated use adds no
// duplicates.
TEST_F(KeyedComponent, AcceptNewRecordsTheKeyOnFirstUseOnly) {
    start();
    const Result first = run({"--accept-new", "-N"}, keys->clientEnv());
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "Component name:    zlsample\n");
    EXPECT_EQ(first.err, "Recorded the key " +
                             management::fingerprint(keys->component().publicKey) +
                             " of the component at " + at() + " in " + keys->knownFile() + "\n");
    const std::string line =
        management::knownComponentLine("localhost", component->port(), keys->component().publicKey);
    EXPECT_EQ(zltest::readFile(keys->knownFile()), line);
    const Result second = run({"--accept-new", "-N"}, keys->clientEnv());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(zltest::readFile(keys->knownFile()), line);
}

TEST_F(KeyedComponent, ChangedKeyIsRefusedLoudlyEvenWithAcceptNew) {
    start();
    // A fresh pair plays the part of the key recorded earlier. It is pinned under the component's
    // real port, so the address matches and only the key differs; with another port the component
    // would count as unknown and give a different message.
    const management::IdentityKeyPair old = management::IdentityKeyPair::generate();
    keys->pinKey(component->port(), old.publicKey);
    const std::string before = zltest::readFile(keys->knownFile());
    const std::string file = keys->knownFile();
    // Both rounds expect the same status and text: --accept-new covers an address without a
    // record, not one whose recorded key differs.
    for (const bool acceptNew : {false, true}) {
        std::vector<std::string> args = {"-N"};
        if (acceptNew) args.insert(args.begin(), "--accept-new");
        const Result r = run(args, keys->clientEnv());
        EXPECT_EQ(r.exitCode, 1) << acceptNew;
        EXPECT_EQ(r.out, "");
        std::string expected = "Failed to connect to remote component: THE KEY OF THE ";
        expected += "COMPONENT AT " + at() + " HAS CHANGED: it offers ";
        expected += management::fingerprint(keys->component().publicKey);
        expected += ", and " + file + " line 1 records " + management::fingerprint(old.publicKey);
        expected += ".\nSomeone may be posing as the component, or its key was replaced.\n";
        expected += "If the change is expected, remove it with \"probectl --remove-component " +
                    at() + "\" (or delete line 1 of " + file + ") and connect again.\n";
        EXPECT_EQ(r.err, expected);
        // Had a refused run added the offered key, the next connection would go through without a
        // word. Checking in each round shows that neither form of the command touches the record.
        EXPECT_EQ(zltest::readFile(file), before);
    }
}

}  // namespace
