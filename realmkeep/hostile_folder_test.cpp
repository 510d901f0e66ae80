// root runs realmkeep on a user file in a folder that an unprivileged user may write, and that
// user tries to make the run write another file: links planted before the run or swapped in
// while it runs, a hard link, a FIFO or a folder in the file's place. Every attempt must fail
// with a message that says why, and leave the other file exactly as it was. Then the waits: a
// run never waits on a person at another run's prompt, and never forever on a lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "test_util.h"

namespace {

using rktest::PtyProcess;
using zltest::readFile;
using zltest::writeFile;
using Clock = std::chrono::steady_clock;

const char kErrorHead[] = "An error occurred processing authentication file: ";
const char kPrefix[] = "RealmKeep add/edit user - ";
const int kWaitMs = 20000;
// A file that root must never write on another user's behalf, in a form that loads as a user
// file, so that loading it does not stop the run before the write is attempted.
const char kOutside[] = "root:$2y$05$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n";
const char kUsers[] = "alice:$h1\n";

std::string refusedLink(const std::string& link, const std::string& why) {
    return kPrefix + ("refusing to follow the symbolic link " + link +
                      " owned by nobody (uid 65534): " + why);
}

class HostileFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the attacks are on a run by root";
        if (!rktest::canRunUnprivileged()) GTEST_SKIP() << "cannot drop privileges here";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
        writeFile(outside, kOutside);
        ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    }

    // Runs `script` with sh as the unprivileged user, in the shared folder.
    void attack(const std::string& script) {
        std::vector<std::string> argv = rktest::unprivilegedPrefix();
        argv.insert(argv.end(), {"sh", "-c", "cd " + shared + " && " + script});
        auto r = rktest::runHost(argv);
        ASSERT_EQ(r.exitCode, 0) << script << ": " << r.err;
    }

    void expectOutsideUntouched() {
        EXPECT_EQ(readFile(outside), kOutside);
        struct stat st {};
        ASSERT_EQ(stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }

    // Types `password` at the prompt, and again where the run asks to re-type it.
    void answerPrompt(PtyProcess& p, const std::string& password) {
        ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
        p.type(password + "\n");
        if (p.waitForOutput("Re-type the password", 2000)) {
            ASSERT_TRUE(p.waitForEcho(false, kWaitMs));
            p.type(password + "\n");
        }
    }

    zltest::TempDir dir;
    const std::string shared = dir.file("shared");
    const std::string users = shared + "/users";
    const std::string outside = dir.file("outside");
};

// Every path the tool opens, to write or to check a password (-v), is found by the same walk,
// and the same link refused with the same words.
TEST_F(HostileFolderTest, PlantedFilesAreRefused) {
    ASSERT_EQ(mkdir(dir.file("private").c_str(), 0700), 0);
    writeFile(dir.file("private/users"), kOutside);
    struct Case {
        const char* what;
        std::string script;
        bool sticky;
        std::string path;
        // The error for the run without an option, with -c and with -v.
        std::string message, createMessage, verifyMessage;
    };
    const std::string notAFile = kPrefix + ("not a file: " + users);
    const std::string cannotOpen = kPrefix + ("unable to open file " + users);
    const std::string linkRefused = refusedLink(users, "others may write the folder that holds it");
    const std::string folderRefused =
        refusedLink(shared + "/conf", "others may write the folder that holds it");
    const Case cases[] = {
        {"a link to the file", "ln -s " + outside + " users", false, users, linkRefused,
         linkRefused, linkRefused},
        {"a link in a sticky folder", "ln -s " + outside + " users", true, users, linkRefused,
         linkRefused, linkRefused},
        {"a relative link to a link", "ln -s ../outside o && ln -s o users", false, users,
         linkRefused, linkRefused, linkRefused},
        {"a link to a missing file", "ln -s " + dir.file("new") + " users", false, users,
         linkRefused, linkRefused, linkRefused},
        {"a link to a folder on the way", "ln -s " + dir.file("private") + " conf", false,
         shared + "/conf/users", folderRefused, folderRefused, folderRefused},
        {"a FIFO", "mkfifo users", false, users, notAFile, cannotOpen, notAFile},
        {"a folder", "mkdir users", false, users, notAFile, cannotOpen, notAFile},
    };
    for (const auto& c : cases) {
        for (const std::string mode : {"", "-c", "-v"}) {
            SCOPED_TRACE(c.what + (mode.empty() ? "" : ", " + mode));
            ASSERT_EQ(system(("rm -rf " + shared + "/* " + dir.file("new")).c_str()), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.sticky ? 01777 : 0777), 0);
            attack(c.script);
            std::vector<std::string> args = {c.path, "admin", "pw"};
            if (!mode.empty()) args.insert(args.begin(), mode);
            zltest::RunOptions options;
            options.timeoutMs = kWaitMs;
            auto r = rktest::runRealmkeep(args, options);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1);
            const std::string& message = mode == "-c"   ? c.createMessage
                                         : mode == "-v" ? c.verifyMessage
                                                        : c.message;
            EXPECT_EQ(r.err, kErrorHead + message + "\n");
            expectOutsideUntouched();
            EXPECT_EQ(readFile(dir.file("private/users")), kOutside);
            EXPECT_NE(access(dir.file("new").c_str(), F_OK), 0);
        }
    }
}

// The kernel may refuse an unprivileged user a hard link to root's file; where it does not,
// the name in the shared folder is a second name of that file.
TEST_F(HostileFolderTest, HardLinkToAnotherFileIsNotWritten) {
    ASSERT_EQ(link(outside.c_str(), users.c_str()), 0);
    auto r = rktest::runRealmkeep({users, "admin", "pw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kErrorHead + (kPrefix + ("refusing to rewrite " + users +
                                              " in place: it has 2 hard links and others may "
                                              "write the folder that holds it\n")));
    expectOutsideUntouched();
}

// Links the administrator made keep working: their own, or in a folder nobody else may change.
TEST_F(HostileFolderTest, TrustedLinksAreFollowed) {
    ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0755), 0);
    writeFile(users, kUsers);
    ASSERT_EQ(symlink(users.c_str(), dir.file("conf/users").c_str()), 0);
    ASSERT_EQ(symlink(users.c_str(), dir.file("conf/byNobody").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("conf/byNobody").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(users.c_str(), (shared + "/byRoot").c_str()), 0);
    for (const std::string& link :
         {dir.file("conf/users"), dir.file("conf/byNobody"), shared + "/byRoot"}) {
        SCOPED_TRACE(link);
        auto r = rktest::runRealmkeep({link, "admin", "pw"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    auto lines = rktest::userLines(readFile(users));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, "admin");
    // And a check reads through them.
    for (const std::string& link : {dir.file("conf/byNobody"), shared + "/byRoot"}) {
        auto r = rktest::runRealmkeep({"-v", link, "admin", "pw"});
        EXPECT_EQ(r.exitCode, 0) << link << ": " << r.err;
    }
}

// The name is swapped for a link while root types the password: the run finds the link where
// it locks the file again for the rewrite.
TEST_F(HostileFolderTest, LinkSwappedInDuringThePromptIsRefused) {
    writeFile(users, kUsers);
    PtyProcess p({users, "admin"}, rktest::defaultTerminal());
    ASSERT_TRUE(p.waitForOutput("password for admin: ", kWaitMs)) << p.output();
    attack("ln -s " + outside + " next && mv -T next users");
    answerPrompt(p, "pw");
    auto r = p.wait(kWaitMs);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(
        r.out.find(kErrorHead + refusedLink(users, "it took the file's place during the run")),
        std::string::npos)
        << r.out;
    expectOutsideUntouched();
}

// The swap while the run waits for the lock that the attacker holds; the run's notice that it
// waits tells the attacker when.
TEST_F(HostileFolderTest, LinkSwappedInWhileWaitingForTheLockIsRefused) {
    writeFile(users, kUsers);
    std::vector<std::string> holder = rktest::unprivilegedPrefix();
    // One process that holds the lock until killed.
    holder.insert(holder.end(),
                  {"sh", "-c", "exec 9<" + users + " && flock -x 9 && exec sleep 60"});
    auto lockHolder = rktest::startHost(holder);
    ASSERT_TRUE(zltest::eventually([&] {
        int fd = open(users.c_str(), O_RDONLY);
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }));
    zltest::Process run(rktest::program(), {users, "admin", "pw"});
    const std::string notice = kPrefix + ("waiting for " + users + ": another process holds it\n");
    ASSERT_TRUE(zltest::eventually([&] { return run.err() == notice; }, kWaitMs)) << run.err();
    attack("ln -s " + outside + " next && mv -T next users");
    lockHolder->signal(SIGKILL);
    auto r = run.wait(kWaitMs);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, notice + kErrorHead +
                         refusedLink(users, "it took the file's place during the run") + "\n");
    expectOutsideUntouched();
}

// A lock that another process keeps ends the run after about ten seconds, the file untouched.
TEST_F(HostileFolderTest, StalledLockEndsTheRun) {
    writeFile(users, kUsers);
    std::vector<std::string> holder = rktest::unprivilegedPrefix();
    holder.insert(holder.end(),
                  {"sh", "-c", "exec 9<" + users + " && flock -x 9 && exec sleep 60"});
    auto lockHolder = rktest::startHost(holder);
    ASSERT_TRUE(zltest::eventually([&] {
        int fd = open(users.c_str(), O_RDONLY);
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }));
    const auto start = Clock::now();
    auto r = rktest::runRealmkeep({users, "admin", "pw"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kPrefix + ("waiting for " + users + ": another process holds it\n") +
                         kErrorHead + kPrefix + "unable to lock file " + users +
                         ": another process has held it for 10 s\n");
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_EQ(readFile(users), kUsers);
    EXPECT_EQ(rktest::entries(shared), std::vector<std::string>{"users"});
}

// A password on the command line is gone from the process's argument area, which every local
// user may read in /proc, once the run holds its own copy: read by another user while the run
// waits for the lock the test holds, before it has loaded or written anything.
TEST_F(HostileFolderTest, PasswordArgumentIsGoneFromTheProcessList) {
    // The emulator's own argument area is what /proc shows there, out of the program's reach.
    if (zltest::underEmulator()) GTEST_SKIP() << "/proc shows the emulator's command line";
    writeFile(users, kUsers);
    const std::string password = "Cmdline-Check-5d2e81-secret";
    const std::string notice = kPrefix + ("waiting for " + users + ": another process holds it\n");
    for (const char* mode : {"", "-c"}) {
        SCOPED_TRACE(mode);
        int held = open(users.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        std::vector<std::string> args = {users, "admin", password};
        if (*mode) args.insert(args.begin(), mode);
        zltest::Process run(rktest::program(), args);
        EXPECT_TRUE(zltest::eventually([&] { return run.err() == notice; }, kWaitMs)) << run.err();
        std::vector<std::string> reader = rktest::unprivilegedPrefix();
        reader.insert(reader.end(), {"cat", "/proc/" + std::to_string(run.pid()) + "/cmdline"});
        auto shown = rktest::runHost(reader);
        close(held);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        // The other arguments are still there: the read reached the run's argument area.
        EXPECT_NE(shown.out.find(users + std::string(1, '\0') + "admin"), std::string::npos)
            << shown.out;
        EXPECT_EQ(shown.out.find("Cmdline-Check"), std::string::npos) << shown.out;
        auto r = run.wait(kWaitMs);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto lines = rktest::userLines(readFile(users));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].first, "admin");
        EXPECT_TRUE(rktest::bcryptAccepts({{password, lines[0].second}})[0]);
    }
}

// A second run completes while the first one's user types; the first then loads the file
// again, so that both changes are kept.
TEST_F(HostileFolderTest, SecondRunDoesNotWaitForAPrompt) {
    writeFile(users, kUsers);
    PtyProcess p({users, "typed"}, rktest::defaultTerminal());
    ASSERT_TRUE(p.waitForOutput("password for typed: ", kWaitMs)) << p.output();
    const auto start = Clock::now();
    zltest::RunOptions options;
    options.timeoutMs = kWaitMs;
    auto second = rktest::runRealmkeep({users, "scripted", "pw2"}, options);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    answerPrompt(p, "pw1");
    auto r = p.wait(kWaitMs);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::string> found;
    for (const auto& line : rktest::userLines(readFile(users))) found.insert(line);
    ASSERT_EQ(found.size(), 3u) << readFile(users);
    EXPECT_EQ(found["alice"], "$h1");
    auto ok = rktest::bcryptAccepts({{"pw1", found["typed"]}, {"pw2", found["scripted"]}});
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

}  // namespace
