// Checking a password with -v, and the bcrypt cost with -C, against python3-bcrypt and
// htpasswd (apache2-utils) in both directions.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using rktest::runHost;
using rktest::runRealmkeep;
using rktest::userLines;
using zltest::readFile;
using zltest::writeFile;

const char kErrorHead[] = "An error occurred processing authentication file: ";
const char kPrefix[] = "RealmKeep add/edit user - ";

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A hash of `password` made by python3-bcrypt with the given prefix ("2a", "2b") and cost.
std::string pythonHash(const std::string& password, const std::string& prefix, int cost) {
    const char* const script =
        "import sys, bcrypt\n"
        "print(bcrypt.hashpw(bytes.fromhex(sys.argv[1]), bcrypt.gensalt(rounds=int("
        "sys.argv[3]), prefix=sys.argv[2].encode())).decode())\n";
    auto r =
        runHost({"/usr/bin/python3", "-c", script, hex(password), prefix, std::to_string(cost)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// Whether `htpasswd -v` accepts `password` for `user` in `file`: its exit status (0 yes, 3 no).
int htpasswdVerify(const std::string& file, const std::string& user, const std::string& password) {
    return runHost({"htpasswd", "-vb", file, user, password}).exitCode;
}

class VerifyTest : public ::testing::Test {
  protected:
    zltest::TempDir dir;
    const std::string path = dir.file("users");
};

// Our hashes at each cost: the form, and every checker agrees on the right and a wrong password.
TEST_F(VerifyTest, OurHashesAtEachCostCheckWithPeersAndOurselves) {
    struct Case {
        std::vector<std::string> costArgs;
        std::string costText, password;
    };
    const Case cases[] = {
        {{}, "05", "secret"},
        {{"-C", "4"}, "04", "correct horse battery staple"},
        {{"--cost", "07"}, "07", "p\xc3\xa4ss w\xc3\xb6rd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.costArgs));
        std::vector<std::string> args = c.costArgs;
        args.insert(args.end(), {"-c", path, "bob", c.password});
        auto r = runRealmkeep(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto lines = userLines(readFile(path));
        ASSERT_EQ(lines.size(), 1u);
        const std::string& hash = lines[0].second;
        EXPECT_EQ(hash.size(), 60u);
        EXPECT_EQ(hash.substr(0, 7), "$2y$" + c.costText + "$");
        const std::string wrong = c.password + "x";
        EXPECT_EQ(rktest::bcryptAccepts({{c.password, hash}, {wrong, hash}}),
                  (std::vector<bool>{true, false}));
        EXPECT_EQ(htpasswdVerify(path, "bob", c.password), 0);
        EXPECT_EQ(htpasswdVerify(path, "bob", wrong), 3);
        EXPECT_EQ(runRealmkeep({"-v", path, "bob", c.password}).exitCode, 0);
        EXPECT_EQ(runRealmkeep({path, "--verify", "bob", wrong}).exitCode, 3);
    }
}

// Hashes made by htpasswd and python3-bcrypt, each variant, checked by -v with the password from
// the command line or piped on standard input.
TEST_F(VerifyTest, PeersHashesCheckWithVerify) {
    ASSERT_EQ(runHost({"htpasswd", "-cbB", "-C", "4", path, "ann", "ann's pw"}).exitCode, 0);
    std::string content = readFile(path);
    content += "bea:" + pythonHash("bea pw", "2b", 6) + "\n";
    content += "cy:" + pythonHash("\xc3\xa7y pw", "2a", 5) + "\n";
    content += "dee:" + pythonHash(std::string(72, 'd'), "2b", 4) + "\n";
    writeFile(path, content);
    struct Case {
        std::string user, password;
        bool piped;
        int exitCode;
    };
    const Case cases[] = {
        {"ann", "ann's pw", false, 0},
        {"ann", "ann's pw", true, 0},
        {"ann", "ann", true, 3},
        {"bea", "bea pw", false, 0},
        {"bea", "bea pw ", true, 3},
        {"cy", "\xc3\xa7y pw", true, 0},
        {"cy", "cy pw", false, 3},
        // Only the first 72 bytes count, as everywhere with bcrypt.
        {"dee", std::string(72, 'd') + "more", false, 0},
        {"dee", std::string(71, 'd'), false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " '" + c.password + (c.piped ? "' piped" : "'"));
        zltest::RunOptions options;
        std::vector<std::string> args = {"-v", path, c.user};
        if (c.piped) {
            options.input = c.password + "\n";
        } else {
            args.push_back(c.password);
        }
        auto r = runRealmkeep(args, options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string prompt = c.piped ? "Enter the password for " + c.user + ": " : "";
        if (c.exitCode == 0) {
            EXPECT_EQ(r.out, prompt + "Password for user " + c.user + " correct\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, prompt);
            EXPECT_EQ(r.err, "Password for user " + c.user + " does not match\n");
        }
    }
    EXPECT_EQ(readFile(path), content);
}

TEST_F(VerifyTest, AbsentUsersUncheckableHashesAndUnreadableFiles) {
    const std::string content =
        "ann:$2y$04$abcdefghijklmnopqrstuu1234567890123456789012345678901\n"
        "old:$h1\n"
        "eve:" +
        pythonHash("", "2b", 4) + "\n";
    writeFile(path, content);
    writeFile(dir.file("bad"), "broken line\n");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string out, err;
    };
    const Case cases[] = {
        // Nothing is asked for a user who is not there.
        {{"-v", path, "zed"}, "pw\n", 3, "", "User zed not found in " + path + "\n"},
        {{"-v", path, "Ann", "pw"}, "", 3, "", "User Ann not found in " + path + "\n"},
        // An empty entry checks the empty password, which older runs could store.
        {{"-v", path, "eve"},
         "\n",
         0,
         "Enter the password for eve: Password for user eve correct\n",
         ""},
        {{"-v", path, "eve", "x"}, "", 3, "", "Password for user eve does not match\n"},
        {{"-v", path, "old", "pw"},
         "",
         1,
         "",
         kErrorHead + std::string(kPrefix) +
             "the hash stored for old is of a kind that can't be checked\n"},
        {{"-v", dir.file("missing"), "ann", "pw"},
         "",
         1,
         "",
         kErrorHead + std::string(kPrefix) + "file does not exist " + dir.file("missing") + "\n"},
        {{"-v", dir.path(), "ann", "pw"},
         "",
         1,
         "",
         kErrorHead + std::string(kPrefix) + "not a file: " + dir.path() + "\n"},
        {{"-v", dir.file("bad"), "ann", "pw"},
         "",
         1,
         "",
         kErrorHead + std::string(kPrefix) + "Badly formed user file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        zltest::RunOptions options;
        options.input = c.input;
        auto r = runRealmkeep(c.args, options);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        // After an error the usage text follows on standard output.
        if (c.exitCode != 1) {
            EXPECT_EQ(r.out, c.out);
        }
    }
    EXPECT_EQ(readFile(path), content);
}

// The file is only read: it may be read-only, in a folder that can't be written, locked by
// another run; it is left as it was, and nothing is created beside it.
TEST_F(VerifyTest, OnlyReadsTheFile) {
    if (!rktest::canRunUnprivileged()) GTEST_SKIP() << "cannot drop privileges here";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
    const std::string file = dir.file("ro/users");
    const std::string content = "ann:" + pythonHash("pw", "2b", 4) + "\n";
    writeFile(file, content);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    zltest::RunOptions options;
    options.timeoutMs = 10000;
    auto r = rktest::runRealmkeepBehind(rktest::unprivilegedPrefix(), {"-v", file, "ann", "pw"},
                                        options);
    close(held);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(file), content);
    EXPECT_EQ(rktest::entries(dir.file("ro")), std::vector<std::string>{"users"});
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0755), 0);
}

}  // namespace
