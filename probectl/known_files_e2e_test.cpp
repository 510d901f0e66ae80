// probectl and the files of identity as a user meets them: a known-components file that forgives
// duplicates, damage and a re-keyed component, --remove-component, the default key file and
// --generate-key making ~/.zelto.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e_component.h"
#include "process.h"
#include "zlidentity/identity_file.h"

namespace {

namespace management = com::zelto::management;
using probectl_test::probectl;
using zltest::Result;

// Takes the address as ready text, where management::knownComponentLine takes host and port. The
// line ends with a newline, so a test can build a file by joining lines with +.
std::string keyLine(const std::string& address, const management::IdentityKey& key) {
    return address + " zelto-x25519 " + management::keyToBase64(key) + "\n";
}

// Gives the whole struct because the tests need the mode in one place and the inode in another.
// Like the reads of it below, lstat describes a link itself and not its target.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Adds nothing to the fixture; the derived name gives these tests a suite of their own while keys,
// run() and at() are inherited.
class KnownFiles : public probectl_test::KeyedComponent {};

// Two runs of "--scan-key >>", a damaged line of another host and a second key of the component
// (re-keyed with an overlap, old key first): the component is still managed, and the damage is
// told once, naming the file and line.
TEST_F(KnownFiles, DuplicatesDamageAndASecondKeyDoNotLockTheOperatorOut) {
    start();
    const std::string file = keys->knownFile();
    const std::string current = keyLine(at(), keys->component().publicKey);
    const std::string old = keyLine(at(), management::IdentityKeyPair::generate().publicKey);
    const std::string damaged = "[gateway]:1 zelto-x25519 x\n";
    const std::pair<std::string, int> files[] = {{current + current + damaged, 3},
                                                 {old + damaged + current, 2}};
    for (const auto& [text, badLine] : files) {
        zltest::writeFile(file, text);
        const Result r = run({"-N"}, keys->clientEnv());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "Component name:    zlsample\n");
        EXPECT_EQ(r.err, "warning: known-components file " + file + ": line " +
                             std::to_string(badLine) +
                             ": '[gateway]:1': only an IPv6 address is written in "
                             "brackets; the line is skipped\n");
        // Connecting only reads the file: duplicates and damage are passed over, not repaired.
        EXPECT_EQ(zltest::readFile(file), text);
    }
    // --scan-key prints the line as ever; --accept-new adds none that is there.
    const Result scan = run({"--scan-key"}, keys->clientEnv());
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_EQ(scan.out, current);
    const Result accept = run({"-N", "--accept-new"}, keys->clientEnv());
    EXPECT_EQ(accept.exitCode, 0) << accept.err;
    EXPECT_EQ(zltest::readFile(file), old + "[gateway]:1 zelto-x25519 x\n" + current);

    // None of several recorded keys: refused loudly, naming every line.
    const std::string other = keyLine(at(), management::IdentityKeyPair::generate().publicKey);
    zltest::writeFile(file, old + other);
    const Result changed = run({"-N"}, keys->clientEnv());
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_EQ(changed.err,
              "Failed to connect to remote component: THE KEY OF THE COMPONENT AT " + at() +
                  " HAS CHANGED: it offers " +
                  management::fingerprint(keys->component().publicKey) + ", and " + file +
                  " lines 1 and 2 record other keys.\nSomeone may be posing as the component, or "
                  "its key was replaced.\nIf the change is expected, remove them with \"probectl "
                  "--remove-component " +
                  at() + "\" and connect again.\n");
}

TEST(RemoveComponent, RemovesEveryLineOfTheAddressAndSaysHowMany) {
    zltest::TempDir dir;
    const std::string file = dir.file("known_components");
    const auto a = management::IdentityKeyPair::generate().publicKey;
    const auto b = management::IdentityKeyPair::generate().publicKey;
    const std::string other = keyLine("gw-2.example:15903", a);
    const zltest::RunOptions env = probectl_test::env({"ZL_KNOWN_COMPONENTS_FILE=" + file});
    zltest::writeFile(file, "# mine\n" + keyLine("gw-1.example:15903", a) + other +
                                "GW-1.example:15903 zelto-x25519 " + management::keyToBase64(b));
    // Sets a known mode before the removal, so that the check after it shows the rewritten file
    // kept 0600.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

    const Result r = probectl({"--remove-component", "GW-1.Example:15903"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Removed 2 lines of gw-1.example:15903 from " + file + " (lines 2 and 4)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(zltest::readFile(file), "# mine\n" + other);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);

    // Equal contents cannot tell a file left alone from one replaced by an identical copy. The
    // inode can: a new file renamed into place would have another number.
    const ino_t inode = statOf(file).st_ino;
    const Result none = probectl({"--remove-component", "gw-1.example:15903"}, env);
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out,
              "No line of gw-1.example:15903 in " + file + ": the file is left as it was\n");
    EXPECT_EQ(statOf(file).st_ino, inode);
    EXPECT_EQ(zltest::readFile(file), "# mine\n" + other);

    const std::string missing = dir.file("none");
    const Result noFile = probectl({"--remove-component", "[::1]:1"},
                                   probectl_test::env({"ZL_KNOWN_COMPONENTS_FILE=" + missing}));
    EXPECT_EQ(noFile.exitCode, 0) << noFile.err;
    EXPECT_EQ(noFile.out, "No line of [::1]:1 in " + missing + ": there is no such file\n");
    // A missing file counts as success with nothing to do, and the run must not create an empty
    // one.
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);

    // A link is refused, as when a line is recorded: the file it points to keeps every byte.
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // The linked file does hold a line of gw-2, so following the link would change it. That makes
    // the comparison of its contents below a real check of the refusal.
    const Result linked = probectl({"--remove-component", "gw-2.example:15903"},
                                   probectl_test::env({"ZL_KNOWN_COMPONENTS_FILE=" + link}));
    EXPECT_EQ(linked.exitCode, 2);
    EXPECT_EQ(linked.out, "");
    EXPECT_EQ(linked.err, "probectl: cannot open " + link +
                              ": it is a symbolic link, which is not followed when the file is "
                              "written; name the file it points to instead\n");
    EXPECT_EQ(zltest::readFile(file), "# mine\n" + other);
}

// The first three arguments fail for different reasons: no port at all, an IPv6 address without
// brackets, whose end cannot be told from the port, and port 0. The last two are good addresses
// joined with something else to do.
TEST(RemoveComponent, RefusesWhatIsNoAddressAndAnyOtherAction) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--remove-component", "gw"},
         "--remove-component needs HOST:PORT (an IPv6 address in brackets, as in [::1]:15903), "
         "not 'gw'"},
        {{"--remove-component", "::1:15903"},
         "--remove-component needs HOST:PORT (an IPv6 address in brackets, as in [::1]:15903), "
         "not '::1:15903'"},
        {{"--remove-component", "gw:0"},
         "--remove-component needs HOST:PORT (an IPv6 address in brackets, as in [::1]:15903), "
         "not 'gw:0'"},
        {{"--remove-component", "gw:1", "-N"},
         "--remove-component edits the known-components file and contacts no component: give "
         "no action with it"},
        {{"--remove-component", "gw:1", "--scan-key"},
         "--scan-key and --remove-component cannot be given together"},
    };
    for (const auto& c : cases) {
        const Result r = probectl(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.error;
        // Compares the first line of the message only, newline included. With no newline at all,
        // npos + 1 wraps to 0 and the empty result fails the comparison.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "probectl: " + c.error + "\n");
    }
}

// The key under the home folder is used when ZL_MANAGEMENT_KEY_FILE is not set, and set empty the
// variable asks for a run without a key.
TEST_F(KnownFiles, TheDefaultKeyFileIsUsedWhenNoneIsNamed) {
    start();
    keys->pin(component->port());
    zltest::TempDir home;
    ASSERT_EQ(::mkdir(home.file(".zelto").c_str(), 0700), 0);
    // A hard link gives the key a second name for the same inode, so owner and mode are those of
    // the fixture's file. It also means that the chmod further down changes the fixture's own key
    // file, which is why that step comes last.
    ASSERT_EQ(::link(keys->clientKeyFile().c_str(), home.file(".zelto/id_zelto").c_str()), 0);
    zltest::RunOptions options = probectl_test::env(
        {"HOME=" + home.path(), "ZL_KNOWN_COMPONENTS_FILE=" + keys->knownFile()});
    // Removes a value the test process may have inherited; otherwise the default under HOME would
    // not be tried.
    options.unsetEnv = {"ZL_MANAGEMENT_KEY_FILE"};
    const Result keyed = run({"-N"}, options);
    EXPECT_EQ(keyed.exitCode, 0) << keyed.err;
    EXPECT_EQ(keyed.out, "Component name:    zlsample\n");

    // The name also stays in unsetEnv, so this step relies on settings being applied after
    // removals. Were the variable still unset, the default key would be found and the run would
    // succeed.
    options.setEnv.push_back("ZL_MANAGEMENT_KEY_FILE=");
    const Result keyless = run({"-N"}, options);
    EXPECT_EQ(keyless.exitCode, 1);
    EXPECT_EQ(keyless.err, "Failed to connect to remote component: the component at " + at() +
                               " requires a management key: set ZL_MANAGEMENT_KEY_FILE to the "
                               "file holding it, or keep it as ~/.zelto/id_zelto (probectl "
                               "--generate-key makes a key pair; the component's operator lists "
                               "its public key)\n");

    // A default key that cannot be used is told, with what to do, rather than silently skipped.
    ASSERT_EQ(::chmod(home.file(".zelto/id_zelto").c_str(), 0644), 0);
    // Drops the empty variable pushed last, so that the default key is looked up again, now with
    // mode 0644. Anything added to setEnv in between would be removed in its place.
    options.setEnv.pop_back();
    const Result open = run({"-N"}, options);
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_NE(
        open.err.find("cannot use the management key: key file " + home.file(".zelto/id_zelto") +
                      ": permissions 0644 are too open: group or others have access to "
                      "the key (chmod 600 it)"),
        std::string::npos)
        << open.err;
}

TEST(GenerateKeyFolder, MakesAMissingLastFolderWithMode0700ButNoDeeperOne) {
    zltest::TempDir home;
    const std::string path = home.file(".zelto/id_zelto");
    const Result r = probectl({"--generate-key", path, "--comment", "op"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the first line is compared: the folder is reported before the key files are.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Created folder " + home.file(".zelto") + " (mode 0700)\n");
    EXPECT_EQ(statOf(home.file(".zelto")).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
    EXPECT_EQ(management::readPrivateKeyFile(path).publicKey,
              management::readPublicKeyFile(path + ".pub").key);

    // The folder exists now: nothing more is said of it.
    const Result second = probectl({"--generate-key", home.file(".zelto/id_other")});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    // The output must begin with the private key's line, which leaves no room for a "Created
    // folder" line before it.
    EXPECT_EQ(second.out.rfind("Private key saved in ", 0), 0u) << second.out;

    const Result deep = probectl({"--generate-key", home.file("a/b/id")});
    EXPECT_EQ(deep.exitCode, 2);
    EXPECT_EQ(deep.out, "");
    EXPECT_EQ(deep.err, "probectl: cannot create " + home.file("a/b/id") + ": the folder " +
                            home.file("a") + " does not exist (only a missing last folder, " +
                            home.file("a/b") + ", is made; make " + home.file("a") +
                            " first, or name a file in a folder that exists)\n");
    // If a is absent, a/b is too, so this one check shows that the refused run left no part of the
    // path behind.
    EXPECT_NE(::access(home.file("a").c_str(), F_OK), 0);
}

}  // namespace
