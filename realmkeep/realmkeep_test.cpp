// realmkeep as a whole process: its command line, the checks on the file, what it writes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using rktest::runRealmkeep;
using rktest::userLines;
using zltest::readFile;
using zltest::writeFile;
using Lines = std::vector<std::pair<std::string, std::string>>;

// runTool prints this head before the text of the exception it caught, so every failure that
// expectError checks starts with it. kPrefix belongs to the exception text itself, and not every
// message has it: the "Could not open" one below comes without.
const char kErrorHead[] = "An error occurred processing authentication file: ";
const char kPrefix[] = "RealmKeep add/edit user - ";

const char kUsageAfterBanner[] =
    "Usage : realmkeep <password file> [options] <username> [password]\n"
    "Where options include:\n"
    "    -h  | --help                This message\n"
    "    -c  | --createNew           overwrite any existing authentication file of the same "
    "name\n"
    "    -D  | --delete              Delete the user from file\n"
    "    -v  | --verify              Check the user's password (exit status 3 if it does not "
    "match)\n"
    "    -C  | --cost N              bcrypt cost of the new hash, 4 to 17 (default 5)\n"
    "    --                          Subsequent arguments are not options (for usernames "
    "starting with a -)\n"
    "\n"
    "Creates the password file containing the user and password given through one of the "
    "above options\n";

// The usage text: an empty line, the banner, five lines of copyright, an empty line, the rest.
void expectUsage(const std::string& out) {
    // Splits at line feeds only. After the loop `start` is one past the last line feed, so it
    // equals the size of the text just when nothing follows that line feed. Empty output passes
    // this check too and is caught by the count of lines.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    ASSERT_EQ(start, out.size()) << "text after the last line feed: " << out;
    ASSERT_GE(lines.size(), 9u) << out;
    EXPECT_EQ(lines[0], "");
    // rfind with position 0 can match at the start only, which makes it a prefix test. Version,
    // build and platform differ between builds, so just the fixed words around them are checked.
    EXPECT_EQ(lines[1].rfind("Zelto realmkeep v", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" (build "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" on "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].back(), ')') << lines[1];
    for (int i = 2; i < 7; ++i) EXPECT_NE(lines[i], "") << "copyright line " << i;
    EXPECT_EQ(lines[7], "");
    size_t rest = 0;
    for (int i = 0; i < 8; ++i) rest = out.find('\n', rest) + 1;
    EXPECT_EQ(out.substr(rest), kUsageAfterBanner);
}

// Both streams are compared in full, not searched: a prompt, a warning or a second message on
// either of them fails the test as surely as a wrong message does.
void expectError(const zltest::Result& r, const std::string& message) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kErrorHead + message + "\n");
    expectUsage(r.out);
}

std::string error(const std::string& what) {
    return kPrefix + what;
}

// A directory with a user file "users" of three users with known (fake) hashes.
class RealmkeepFileTest : public ::testing::Test {
  protected:
    // The names are out of order here, so a run that rewrites the file in name order can be told
    // from one that left it alone. Each test gets a fresh fixture, and with it a new folder and
    // file.
    void SetUp() override { writeFile(path, "carol:$h3\nalice:$h1\nbob:$h2\n"); }

    zltest::TempDir dir;
    // Initialised from `dir`, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    const std::string path = dir.file("users");
};

TEST(RealmkeepCommandLine, HelpAndRejectedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: help, exit 0
    };
    // The folder doesn't exist, so a command line that was accepted by mistake would fail at the
    // file step with another message and couldn't pass as one of these cases.
    const std::string missing = "/nonexistent-dir/users";
    // The cases also fix which complaint wins when several apply. Arguments are read from left to
    // right: "--help -x" gives help, "-x -h" an invalid option. Then a missing name comes before a
    // bad combination, as in `missing -c -D`, and a bad combination before a wrong count, as in
    // `-c -D missing a "" ""`.
    const Case cases[] = {
        {{"-h"}, ""},
        {{"--help", "-x"}, ""},
        {{missing, "bob", "-h"}, ""},
        {{}, error("You must enter the filename")},
        {{"-x", "-h"}, error("Not a valid option")},
        {{"-"}, error("Not a valid option")},
        {{"--createnew", missing, "bob"}, error("Not a valid option")},
        {{missing, "-bob", "pw"}, error("Not a valid option")},
        {{"-c", "-D"}, error("You must enter the filename")},
        {{"-D", missing, "bob", "pw", "-c"}, error("Incorrect number of parameters")},
        {{missing}, error("You must enter the username")},
        {{missing, ""}, error("You must enter the username")},
        {{missing, "-c", "-D"}, error("You must enter the username")},
        {{missing, "-c", "--delete", "bob"}, error("Invalid combination of options")},
        {{"--delete", missing, "bob", "--createNew"}, error("Invalid combination of options")},
        {{"-c", "-D", missing, "a", "", ""}, error("Invalid combination of options")},
        {{missing, "a", "b", "c"},
         error("Incorrect number of parameters you should only add/edit one user at a time")},
        {{missing, "a", "", ""},
         error("Incorrect number of parameters you should only add/edit one user at a time")},
        {{"-v", "-c", missing, "bob"}, error("Invalid combination of options")},
        {{missing, "bob", "--delete", "--verify"}, error("Invalid combination of options")},
        {{"-v", missing, "a", "b", "c"},
         error("Incorrect number of parameters you should only add/edit one user at a time")},
        // The cost is checked where it stands, before a later "-h" and the other checks.
        {{"-C", "17", "-h"}, ""},
        {{"-h", "-C", "99"}, ""},
        {{missing, "bob", "-C"}, error("Option -C needs a cost from 4 to 17")},
        {{"--cost"}, error("Option --cost needs a cost from 4 to 17")},
        {{"-C", "3", "-h"}, error("Invalid cost \"3\": it must be a number from 4 to 17")},
        {{"--cost", "18", missing, "bob", "pw"},
         error("Invalid cost \"18\": it must be a number from 4 to 17")},
        {{missing, "bob", "pw", "-C", ""},
         error("Invalid cost \"\": it must be a number from 4 to 17")},
        {{"-C", "-h"}, error("Invalid cost \"-h\": it must be a number from 4 to 17")},
        {{"-C", "+5", missing, "bob"},
         error("Invalid cost \"+5\": it must be a number from 4 to 17")},
        {{"-C", "5x", missing, "bob"},
         error("Invalid cost \"5x\": it must be a number from 4 to 17")},
        {{"-C", "005", missing, "bob"},
         error("Invalid cost \"005\": it must be a number from 4 to 17")},
    };
    for (const auto& c : cases) {
        // The checks sit in shared helpers, so a failure alone would point to the helper's line;
        // the trace adds the arguments of the case that ran.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = runRealmkeep(c.args);
        if (c.message.empty()) {
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.err, "");
            expectUsage(r.out);
        } else {
            expectError(r, c.message);
        }
    }
}

TEST_F(RealmkeepFileTest, PositionalArgumentsAndEndOfOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string user, password;
    };
    // "--" ends the options wherever it stands and is not counted as an argument itself: before
    // the file name, the name is still taken as the file, and at the end it doesn't become a
    // fourth argument. The cases share one file, so the users of earlier cases are still in it
    // when the next one runs.
    const Case cases[] = {
        {{"--", path, "-h", "pw1"}, "-h", "pw1"},
        {{path, "--", "-bob", "-pw2"}, "-bob", "-pw2"},
        {{path, "dave", "pw3", "--"}, "dave", "pw3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = runRealmkeep(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        Lines lines = userLines(readFile(path));
        // Stops the test before lines[0] is read from an empty list.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].first, c.user);
        // bcrypt salts each hash, so the stored text differs from run to run and can't be compared
        // with a constant. The hash is tested against the password instead; the helper gives one
        // answer for each pair passed in.
        EXPECT_TRUE(rktest::bcryptAccepts({{c.password, lines[0].second}})[0]);
    }
}

TEST_F(RealmkeepFileTest, OptionAfterPositionalArgumentsSelectsCreateMode) {
    // The option comes after all three arguments and still counts: the users written by SetUp are
    // gone and one line is left.
    auto r = runRealmkeep({path, "zoe", "pw", "-c"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Lines lines = userLines(readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "zoe");
    EXPECT_TRUE(rktest::bcryptAccepts({{"pw", lines[0].second}})[0]);
}

TEST_F(RealmkeepFileTest, ChangedUserComesFirstOthersFollowInNameOrderUnchanged) {
    auto r = runRealmkeep({path, "bob", "new secret"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    Lines lines = userLines(readFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, "bob");
    EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"alice", "$h1"}));
    EXPECT_EQ(lines[2], (std::pair<std::string, std::string>{"carol", "$h3"}));
    // 65 is the length of bob's line: 4 for "bob:", 60 for a bcrypt hash and 1 for the line feed.
    // What follows must match byte for byte, which also shows that hashes of other users are
    // carried over without being checked for bcrypt form.
    EXPECT_EQ(readFile(path).substr(65), "alice:$h1\ncarol:$h3\n");
    // "new" is what would be left of the password if it were cut at the space, so the second pair
    // must be refused.
    auto ok = rktest::bcryptAccepts({{"new secret", lines[0].second}, {"new", lines[0].second}});
    EXPECT_TRUE(ok[0]);
    EXPECT_FALSE(ok[1]);
}

TEST_F(RealmkeepFileTest, LoadedFileIsRewrittenAsUserLinesOnly) {
    // One line for each reading rule: comments and empty lines are dropped, white space around a
    // line is trimmed, and "Bob:$hB:amy:$ha" holds two users. The later "amy:$second" loses to the
    // first entry for amy. An empty name is kept, and the last line needs no line feed.
    writeFile(path,
              "# header\r\n\r\n  zed:$hz  \r\n// note\nBob:$hB:amy:$ha\n\tamy:$second\n:$empty");
    auto r = runRealmkeep({path, "new", "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string content = readFile(path);
    // Skips the line of the new user, whose hash can't be predicted. The others are in byte order:
    // the empty name first, then "Bob" before "amy", as upper case sorts before lower case.
    EXPECT_EQ(content.substr(content.find('\n') + 1), ":$empty\nBob:$hB\namy:$ha\nzed:$hz\n");
    Lines lines = userLines(content);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].first, "new");
    EXPECT_TRUE(rktest::bcryptAccepts({{"pw", lines[0].second}})[0]);
}

TEST_F(RealmkeepFileTest, DeleteRemovesTheUserOrChangesNothingElse) {
    struct Case {
        std::string before, user, after;
    };
    // Deleting an unknown user is no error, yet the file is still rewritten: the second case comes
    // back sorted and without its comment. Deleting the last user leaves an empty file, not a
    // missing one.
    const Case cases[] = {
        {"carol:$h3\nalice:$h1\nbob:$h2\n", "bob", "alice:$h1\ncarol:$h3\n"},
        {"carol:$h3\nalice:$h1\n# c\n", "nobody", "alice:$h1\ncarol:$h3\n"},
        {"only:$h\n", "only", ""},
    };
    for (const auto& c : cases) {
        writeFile(path, c.before);
        // An empty password argument is allowed in delete mode.
        auto r = runRealmkeep({"-D", path, c.user, ""});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(readFile(path), c.after) << c.user;
    }
}

TEST_F(RealmkeepFileTest, CreateModeWritesOnlyTheGivenUser) {
    // A line without a colon is refused when a file is loaded, so success here shows that create
    // mode doesn't parse the old content.
    writeFile(path, "this is not a valid user file\n");
    for (const std::string& target : {path, dir.file("fresh")}) {
        auto r = runRealmkeep({"-c", target, "ann", "pw"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Lines lines = userLines(readFile(target));
        ASSERT_EQ(lines.size(), 1u) << target;
        EXPECT_EQ(lines[0].first, "ann");
        EXPECT_TRUE(rktest::bcryptAccepts({{"pw", lines[0].second}})[0]);
    }
}

TEST_F(RealmkeepFileTest, LoadingFailuresLeaveTheFileAlone) {
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    const std::string badContent = "alice:$h1\nbroken line\n";
    // Used in two ways: as a file whose second line can't be parsed, and as a path component that
    // is not a folder, which makes the system report "Not a directory" for "bad/users".
    writeFile(dir.file("bad"), badContent);
    struct Case {
        std::string file, message;
    };
    const Case cases[] = {
        {dir.file("missing"), error("file does not exist " + dir.file("missing"))},
        {dir.file("dir"), error("not a file: " + dir.file("dir"))},
        // A regular file used as a folder: stat fails with neither ENOENT nor EACCES.
        {dir.file("bad/users"),
         error("unknown I/O error reading " + dir.file("bad/users") + ": Not a directory")},
        {dir.file("bad"), error("Badly formed user file")},
    };
    for (const auto& c : cases) {
        // No password argument: a prompt before the checks would show on standard output.
        auto r = runRealmkeep({c.file, "bob"});
        expectError(r, c.message);
    }
    EXPECT_EQ(readFile(dir.file("bad")), badContent);
}

TEST_F(RealmkeepFileTest, RefusesUserNamesThatWouldNotReadBack) {
    const std::string before = readFile(path);
    // Written as they are, these names would come back changed or not at all: "a:b" would split at
    // the colon, " eve" would lose its space, "#eve" and "//eve" would be skipped as comments.
    const std::pair<const char*, const char*> cases[] = {
        {"a:b", "user name must not contain ':'"},
        {"eve\nmallory", "user name must not contain a line feed"},
        {"eve\r", "user name must not contain a carriage return"},
        {" eve", "user name must not begin with white space"},
        {"eve ", "user name must not end with white space"},
        {"#eve", "user name must not begin with '#'"},
        {"//eve", "user name must not begin with '//'"},
    };
    for (const auto& c : cases) {
        expectError(runRealmkeep({path, c.first, "pw"}), error(c.second));
        // In create mode the name must be refused before the target is made; the access check at
        // the end shows that no file appeared.
        expectError(runRealmkeep({"-c", dir.file("new"), c.first, "pw"}), error(c.second));
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_NE(access(dir.file("new").c_str(), F_OK), 0);
}

// An empty name could never be named again (not even to delete it), and one past 255 bytes
// makes htpasswd and the servers that share its reader refuse the whole file: neither is
// written, and a name that could never have been written is not looked for in delete mode.
// The file is checked first, as for the other names.
TEST_F(RealmkeepFileTest, RefusesEmptyAndOverlongUserNames) {
    const std::string before = readFile(path);
    // The two sides of the limit: 255 bytes are accepted, 256 refused.
    const std::string longest(255, 'l');
    const std::string tooLong = longest + "x";
    const std::string empty = error("user name must not be empty");
    const std::string overlong = error("user name must not be longer than 255 bytes");
    writeFile(dir.file("bad"), "alice:$h1\nbroken line\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty name gets one of two messages: with a password after it in add or create mode it is
    // an invalid name, in delete mode it counts as not given. The overlong name without a password
    // must fail before any prompt, since expectError allows nothing but the usage text on standard
    // output.
    const Case cases[] = {
        {{path, "", "pw"}, empty},
        {{"-c", dir.file("new"), "", "pw"}, empty},
        {{path, tooLong, "pw"}, overlong},
        {{path, tooLong}, overlong},
        {{"-c", dir.file("new"), tooLong, "pw"}, overlong},
        {{"-D", path, tooLong}, overlong},
        {{"-D", path, ""}, error("You must enter the username")},
        {{"-D", path, "", ""}, error("You must enter the username")},
        {{dir.file("bad"), "", "pw"}, error("Badly formed user file")},
        {{dir.file("bad"), tooLong}, error("Badly formed user file")},
        {{"-D", dir.file("bad"), tooLong}, error("Badly formed user file")},
    };
    for (const auto& c : cases) {
        // Cut short because some arguments hold a name of 256 bytes.
        SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
        expectError(runRealmkeep(c.args), c.message);
    }
    EXPECT_EQ(readFile(path), before);
    EXPECT_NE(access(dir.file("new").c_str(), F_OK), 0);
    // The longest name is written, and deleted again.
    auto r = runRealmkeep({path, longest, "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(userLines(readFile(path))[0].first, longest);
    // Deleting the name again brings back the three users of SetUp, now in name order.
    r = runRealmkeep({"-D", path, longest});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(path), "alice:$h1\nbob:$h2\ncarol:$h3\n");
}

// Every local user may read a process's arguments in /proc. A password given there is gone from
// them before the run touches any file: the probe's file system shows what they read at its
// first call (in create mode, the walk to the folder; otherwise that walk too, before the file
// is locked and read; in a check, the walk to the file it reads).
TEST_F(RealmkeepFileTest, PasswordArgumentIsGoneAtTheFirstFileSystemCall) {
    if (zltest::underEmulator()) GTEST_SKIP() << "/proc shows the emulator's command line";
    const std::string probe = zltest::programPath("realmkeep/realmkeep_wipe_probe");
    const std::string password = "Wipe-First-9c41-secret";
    // The probe shows a "|" for the end of each argument and for each wiped byte alike, so a wiped
    // password of 22 bytes appears as 22 bars, followed by the one for its end.
    const std::string wiped(password.size(), '|');
    // The order matters: the first case stores the password of "admin" that both checks rely on,
    // and the third leaves that user in place. In the last case "wrong-" adds 6 bytes, so 28 bars
    // are expected, and exit status 3 reports the mismatch.
    const struct {
        std::vector<std::string> args;
        std::string shown;  // after the probe's name
        int exitCode;
    } cases[] = {
        {{path, "admin", password}, path + "|admin|" + wiped + "|", 0},
        {{"-c", dir.file("new"), "admin", password},
         "-c|" + dir.file("new") + "|admin|" + wiped + "|",
         0},
        {{path, "--", "-admin", password}, path + "|--|-admin|" + wiped + "|", 0},
        {{"-v", path, "admin", password}, "-v|" + path + "|admin|" + wiped + "|", 0},
        {{"-v", path, "admin", "wrong-" + password},
         "-v|" + path + "|admin|" + std::string(password.size() + 6, '|') + "|",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = zltest::run(probe, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string seen = "at the first file-system call: " + probe + "|" + c.shown + "\n";
        // Only the beginning is compared, as the mismatch case goes on to print its own message on
        // standard error.
        EXPECT_EQ(r.err.substr(0, seen.size()), seen);
        EXPECT_EQ(r.err.find("Wipe-First"), std::string::npos);
    }
    Lines lines = userLines(readFile(path));
    ASSERT_FALSE(lines.empty());
    // The third case was the last to write; the two checks after it must leave the file as it was.
    EXPECT_EQ(lines[0].first, "-admin");
}

// Permission cases: run as nobody when the tests run as root.
class RealmkeepPermissionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!rktest::canRunUnprivileged()) GTEST_SKIP() << "cannot drop privileges here";
        // The tool may run as another user than the tests, and that user must be able to create
        // files in this folder.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
        }
    }
    // A file owned by the unprivileged user when we are root, with `mode`.
    void makeFile(const std::string& path, const std::string& content, mode_t mode) {
        // The content goes in first, since the mode set at the end may forbid writing. The owner
        // changes only when running as root, who alone may give a file away.
        writeFile(path, content);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // Goes through the prefix that drops privileges: root passes most permission checks, and the
    // refusals tested here would not occur.
    zltest::Result run(const std::vector<std::string>& args) {
        return rktest::runRealmkeepBehind(rktest::unprivilegedPrefix(), args);
    }

    zltest::TempDir dir;
};

TEST_F(RealmkeepPermissionTest, FilesThatMayNotBeWrittenOrRead) {
    makeFile(dir.file("readonly"), "a:$h\n", 0444);
    makeFile(dir.file("writeonly"), "a:$h\n", 0222);
    // A folder nobody but root may enter (mode 0 shuts out its owner too, when not root).
    ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0700), 0);
    // Written while the folder is still open; once its mode is 0, its owner can't get in either.
    writeFile(dir.file("closed/users"), "a:$h\n");
    ASSERT_EQ(chmod(dir.file("closed").c_str(), 0), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The same read-only file gives different messages when it is edited and when it is created
    // anew. The edit cases give no password, so their refusals must come before the prompt.
    const Case cases[] = {
        {{dir.file("readonly"), "bob"},
         error("don't have write permission " + dir.file("readonly"))},
        {{dir.file("writeonly"), "bob"}, "Could not open \"" + dir.file("writeonly") + "\""},
        {{dir.file("closed/users"), "bob"},
         error("access error reading " + dir.file("closed/users"))},
        {{"-c", dir.file("closed/new"), "bob", "pw"},
         error("don't have write/execute permission in folder " + dir.file("closed") +
               " : Permission denied")},
        {{"-c", dir.file("readonly"), "bob", "pw"},
         error("unable to open file " + dir.file("readonly"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        expectError(run(c.args), c.message);
    }
    // Opened again so that readFile can reach the file inside when the tests don't run as root.
    ASSERT_EQ(chmod(dir.file("closed").c_str(), 0700), 0);
    EXPECT_EQ(readFile(dir.file("readonly")), "a:$h\n");
    EXPECT_EQ(readFile(dir.file("closed/users")), "a:$h\n");
}

TEST_F(RealmkeepPermissionTest, CreateModeRewritesAFileThatMayBeWrittenButNotRead) {
    makeFile(dir.file("writeonly"), "old:$h\n", 0200);
    auto r = run({"-c", dir.file("writeonly"), "ann", "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Lines lines = userLines(readFile(dir.file("writeonly")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "ann");
    EXPECT_TRUE(rktest::bcryptAccepts({{"pw", lines[0].second}})[0]);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("writeonly").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits. The old mode
    // must survive the rewrite: 0600, with which TemporaryFile creates its files, would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0200u);
}

}  // namespace
