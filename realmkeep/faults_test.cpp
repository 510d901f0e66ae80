// What realmkeep does when the disk fills, when it is killed half way, when several runs meet
// on one file, and with files reached through links or in folders it can't write.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "user_file.h"

namespace {

using rktest::entries;
using rktest::runRealmkeep;
using zltest::readFile;
using zltest::writeFile;
using Clock = std::chrono::steady_clock;

const char kErrorHead[] = "An error occurred processing authentication file: ";

std::map<std::string, std::string> usersIn(const std::string& content) {
    realmkeep::UserTable table;
    table.load(content);
    std::map<std::string, std::string> users;
    for (const auto& r : table.records()) users.emplace(r.name, r.hash);
    return users;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// A file in the tool's own order is rewritten a window at a time: a change to a large one costs
// a few MiB, whatever its size, and gives the same bytes as loading it whole; one in any other
// order is still rewritten right, loaded whole.
TEST(RealmkeepFaults, LargeFileRewrittenInBoundedMemory) {
    if (zltest::underEmulator()) GTEST_SKIP() << "the peak memory would be the emulator's";
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    // 20 MB of users, the tool's order: one user first, the rest sorted.
    std::string content = "zz-first:$h0\n" + rktest::makeUserFile(300000);
    for (const char* order : {"own", "other"}) {
        SCOPED_TRACE(order);
        if (std::string(order) == "other") content += "aaa-last:$h1\n";
        writeFile(path, content);
        realmkeep::UserTable table;
        table.load(content);
        table.remove("user150000");
        const std::string rest(realmkeep::renderUserFile(0, table).view());
        const std::string peak = dir.file("peak");
        auto r = rktest::runRealmkeepBehind({"/usr/bin/time", "-f", "%M", "-o", peak},
                                            {path, "user150000", "pw"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string now = readFile(path);
        const size_t firstLine = now.find('\n') + 1;
        EXPECT_EQ(now.substr(0, 11), "user150000:");
        EXPECT_TRUE(now.substr(firstLine) == rest) << "the rest differs from the loaded way's";
        // The sanitizers' shadow memory would count: there, only the bytes are checked.
        const long peakKiB = std::stol(readFile(peak));
        const bool own = std::string(order) == "own";
        if (!zltest::kSanitized && own) {
            EXPECT_LT(peakKiB, 8 * 1024) << "KiB";
        }
        if (!zltest::kSanitized && !own) {
            EXPECT_GT(peakKiB, static_cast<long>(content.size() / 1024)) << "KiB";
        }
        ASSERT_EQ(unlink(peak.c_str()), 0);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
    }
}

TEST(RealmkeepFaults, FullDiskLeavesTheOldFileAndFails) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    const std::string before = rktest::makeUserFile(2000);
    writeFile(path, before);
    // The file size limit stands in for a full disk: the new file can't be written whole.
    auto r = rktest::runRealmkeepBehind({"prlimit", "--fsize=65536"}, {path, "newuser", "pw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string(kErrorHead) + "RealmKeep add/edit user - unable to write file " +
                         path + ": File too large\n");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
}

// Where the folder may not be written the file is rewritten in place; a full disk still
// leaves it whole because room is reserved before the old bytes are overwritten.
TEST(RealmkeepFaults, UnwritableFolderFileRewrittenInPlace) {
    if (!rktest::canRunUnprivileged()) GTEST_SKIP() << "cannot drop privileges here";
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    const std::string before = rktest::makeUserFile(100);
    writeFile(path, before);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    const ino_t inode = inodeOf(path);
    auto prefix = rktest::unprivilegedPrefix();

    std::vector<std::string> limited = {"prlimit", "--fsize=" + std::to_string(before.size() + 8)};
    limited.insert(limited.end(), prefix.begin(), prefix.end());
    auto full = rktest::runRealmkeepBehind(limited, {path, "newuser", "pw"});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, std::string(kErrorHead) +
                            "RealmKeep add/edit user - unable to write file " + path +
                            ": File too large\n");
    EXPECT_EQ(readFile(path), before);

    auto r = rktest::runRealmkeepBehind(prefix, {path, "newuser", "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(inodeOf(path), inode);
    auto users = usersIn(readFile(path));
    EXPECT_EQ(users.size(), 101u);
    ASSERT_EQ(users.count("newuser"), 1u);
    EXPECT_TRUE(rktest::bcryptAccepts({{"pw", users["newuser"]}})[0]);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
}

TEST(RealmkeepFaults, KilledAtAnyMomentLeavesOldOrNewFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    // Big enough that writing the file takes a noticeable part of a run.
    writeFile(path, rktest::makeUserFile(20000));

    // How long a whole run takes here; the kills fall from a quarter of that to a bit past its
    // end, where the file is read and written (the start is mostly the process starting).
    auto start = Clock::now();
    ASSERT_EQ(runRealmkeep({path, "first", "pw"}).exitCode, 0);
    const auto runUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    auto users = usersIn(readFile(path));

    std::random_device seeder;
    const unsigned seed = seeder();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> delayUs(runUs / 4, runUs + runUs / 4);
    int completed = 0;
    const int kRuns = 20;
    for (int i = 0; i < kRuns; ++i) {
        const std::string name = "killed" + std::to_string(i);
        // Every other run gets SIGTERM, as from timeout(1): it must leave nothing behind.
        const int sig = i % 2 ? SIGTERM : SIGKILL;
        // A SIGKILL between naming the temporary file and the rename leaves it behind; the next
        // run removes it, unless that run is ended first. A run ended by SIGTERM leaves nothing
        // of its own: whatever is there afterwards was there before it.
        const std::vector<std::string> before = entries(dir.path());
        {
            zltest::Process p(rktest::program(), {path, name, "pw"});
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
            p.signal(sig);
            auto r = p.wait(20000);
            EXPECT_TRUE(r.exitCode == 0 || r.termSignal == sig) << r.exitCode << " " << r.err;
        }
        if (sig == SIGTERM) {
            for (const std::string& entry : entries(dir.path())) {
                EXPECT_TRUE(std::find(before.begin(), before.end(), entry) != before.end())
                    << entry << " was left by a run ended by SIGTERM (seed " << seed << ")";
            }
        }
        auto now = usersIn(readFile(path));
        auto expected = users;
        if (now.size() == users.size() + 1) {
            ++completed;
            ASSERT_EQ(now.count(name), 1u) << "seed " << seed;
            expected.emplace(name, now[name]);
        }
        // Not ASSERT_EQ: printing two maps of 20,000 users would bury the message.
        ASSERT_TRUE(now == expected)
            << "run " << i << " (seed " << seed << ") left " << now.size() << " users where "
            << expected.size() << " (or one more) were expected, or changed a hash";
        users = now;
    }
    std::vector<std::pair<std::string, std::string>> checks;
    for (const auto& user : users) {
        if (user.first.rfind("killed", 0) == 0 || user.first == "first") {
            checks.emplace_back("pw", user.second);
        }
    }
    EXPECT_EQ(checks.size(), static_cast<size_t>(completed) + 1);
    for (bool ok : rktest::bcryptAccepts(checks)) EXPECT_TRUE(ok);
    std::cout << completed << " of " << kRuns << " runs completed before the kill\n";
    // Whatever the kills left, the next run removes.
    ASSERT_EQ(runRealmkeep({path, "last", "pw"}).exitCode, 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"users"});
}

// Temporary files that killed runs left (as earlier versions could, or a kill between naming
// and renaming one) are removed by the next run; other hidden files are not.
TEST(RealmkeepFaults, LeftoverTemporaryFilesAreRemoved) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "alice:$h1\n");
    for (const char* left : {".users.a1B2c3", ".users.Zz9999", ".users.0aA000"}) {
        writeFile(dir.file(left), "bob:$2y$05$...\n");
    }
    // An administrator's names: no digit, no capital, too long.
    for (const char* kept : {".users.backup", ".users.OLD123", ".users.a1B2c3.old"}) {
        writeFile(dir.file(kept), "kept");
    }
    auto r = runRealmkeep({path, "bob", "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto names = entries(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".users.OLD123", ".users.a1B2c3.old",
                                               ".users.backup", "users"}));
}

TEST(RealmkeepFaults, ConcurrentRunsAllKeepTheirUsers) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, rktest::makeUserFile(100));
    const auto before = usersIn(readFile(path));
    std::vector<std::unique_ptr<zltest::Process>> runs;
    for (int i = 0; i < 16; ++i) {
        runs.push_back(std::make_unique<zltest::Process>(
            rktest::program(), std::vector<std::string>{path, "con" + std::to_string(i), "pw"}));
    }
    for (auto& p : runs) {
        auto r = p->wait(120000);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    auto after = usersIn(readFile(path));
    EXPECT_EQ(after.size(), before.size() + 16);
    std::vector<std::pair<std::string, std::string>> checks;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "con" + std::to_string(i);
        EXPECT_EQ(after.count(name), 1u) << name;
        checks.emplace_back("pw", after[name]);
    }
    for (bool ok : rktest::bcryptAccepts(checks)) EXPECT_TRUE(ok);
    for (const auto& user : before) EXPECT_EQ(after[user.first], user.second);
}

TEST(RealmkeepFaults, WaitsForTheLockAndFollowsAReplacedFile) {
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "alice:$h1\n");
    int held = open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    zltest::Process p(rktest::program(), {path, "bob", "pw"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(readFile(path), "alice:$h1\n");
    // Another writer puts a new file in place while the run waits on the old one.
    writeFile(dir.file("next"), "carol:$h3\n");
    ASSERT_EQ(rename(dir.file("next").c_str(), path.c_str()), 0);
    close(held);

    auto r = p.wait(20000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto users = usersIn(readFile(path));
    EXPECT_EQ(users.size(), 2u);
    EXPECT_EQ(users["carol"], "$h3");
    ASSERT_EQ(users.count("bob"), 1u);
    EXPECT_TRUE(rktest::bcryptAccepts({{"pw", users["bob"]}})[0]);
}

TEST(RealmkeepFaults, SymbolicLinkStaysALink) {
    zltest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
    writeFile(dir.file("data/users"), "alice:$h1\n");
    ASSERT_EQ(symlink("../data/users", dir.file("conf/users").c_str()), 0);
    ASSERT_EQ(symlink("../data/fresh", dir.file("conf/fresh").c_str()), 0);

    EXPECT_EQ(runRealmkeep({dir.file("conf/users"), "bob", "pw"}).exitCode, 0);
    EXPECT_EQ(runRealmkeep({"-c", dir.file("conf/fresh"), "ann", "pw"}).exitCode, 0);
    for (const char* link : {"conf/users", "conf/fresh"}) {
        struct stat st {};
        ASSERT_EQ(lstat(dir.file(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    auto users = usersIn(readFile(dir.file("data/users")));
    auto fresh = usersIn(readFile(dir.file("data/fresh")));
    EXPECT_EQ(users.size(), 2u);
    ASSERT_EQ(users.count("bob"), 1u);
    ASSERT_EQ(fresh.count("ann"), 1u);
    for (bool ok : rktest::bcryptAccepts({{"pw", users["bob"]}, {"pw", fresh["ann"]}})) {
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(entries(dir.file("data")).size(), 2u);
    EXPECT_EQ(entries(dir.file("conf")).size(), 2u);
}

TEST(RealmkeepFaults, ModeAndOwnerAreKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    zltest::TempDir dir;
    const std::string path = dir.file("users");
    writeFile(path, "alice:$h1\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    auto r = runRealmkeep({path, "bob", "pw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    auto users = usersIn(readFile(path));
    EXPECT_EQ(users.size(), 2u);
    EXPECT_TRUE(rktest::bcryptAccepts({{"pw", users["bob"]}})[0]);
}

}  // namespace
