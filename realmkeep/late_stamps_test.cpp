// realmkeep (under qemu-arm in the armhf build) on a user file and folder whose time stamps lie
// past 2038, as those of every file written after 2038-01-19 will: adding, changing, checking
// and deleting users, and creating the file anew, all work there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "late_time.h"
#include "test_util.h"

namespace {

using rktest::runRealmkeep;
using zltest::readFile;

// The user names in a user file, sorted.
std::vector<std::string> names(const std::string& content) {
    std::vector<std::string> out;
    for (const auto& line : rktest::userLines(content)) out.push_back(line.first);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RealmkeepLateStampsTest, EveryCommandWorksOnFilesStampedPast2038) {
    struct Step {
        std::vector<std::string> args;  // "FILE" stands for the user file
        int exitCode;
        std::string out, err;
        std::vector<std::string> users;  // in the file afterwards, sorted
    };
    const Step steps[] = {
        {{"FILE", "dan", "pw-dan"}, 0, "", "", {"alice", "bob", "dan"}},
        {{"FILE", "bob", "pw-bob2"}, 0, "", "", {"alice", "bob", "dan"}},
        {{"-v", "FILE", "bob", "pw-bob2"},
         0,
         "Password for user bob correct\n",
         "",
         {"alice", "bob", "dan"}},
        {{"-v", "FILE", "dan", "wrong"},
         3,
         "",
         "Password for user dan does not match\n",
         {"alice", "bob", "dan"}},
        {{"-D", "FILE", "alice"}, 0, "", "", {"bob", "dan"}},
        {{"-c", "FILE", "erin", "pw-erin"}, 0, "", "", {"erin"}},
        {{"-v", "FILE", "erin", "pw-erin"}, 0, "Password for user erin correct\n", "", {"erin"}},
    };
    for (std::int64_t stamp : {zltest::k2040, zltest::k2106, zltest::k2200}) {
        SCOPED_TRACE(stamp);
        zltest::TempDir dir;
        const std::string folder = dir.file("realm");
        const std::string file = folder + "/users";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        zltest::writeFile(file, "alice:$h1\nbob:$h2\n");
        for (const Step& step : steps) {
            std::vector<std::string> args;
            for (const std::string& arg : step.args) args.push_back(arg == "FILE" ? file : arg);
            SCOPED_TRACE(args[0] + " " + args[1]);
            // Each run writes a new file (stamped now): the stamps are set again before each.
            std::string why = zltest::stampFile(file, stamp);
            if (why.empty()) why = zltest::stampFile(folder, stamp);
            if (!why.empty()) {
                // The file system of $TMPDIR cannot keep the time; 2040 fits every one we run on.
                EXPECT_NE(stamp, zltest::k2040) << why;
                break;
            }
            auto r = runRealmkeep(args);
            EXPECT_EQ(r.exitCode, step.exitCode) << r.err;
            EXPECT_EQ(r.out, step.out);
            EXPECT_EQ(r.err, step.err);
            EXPECT_EQ(names(readFile(file)), step.users);
        }
    }
}

// A new file in a folder stamped past 2038.
TEST(RealmkeepLateStampsTest, CreatesAFileInAFolderStampedPast2038) {
    zltest::TempDir dir;
    ASSERT_EQ(zltest::stampFile(dir.path(), zltest::k2040), "");
    const std::string file = dir.file("fresh");
    auto r = runRealmkeep({"-c", file, "ann", "pw-ann"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(names(readFile(file)), std::vector<std::string>{"ann"});
    EXPECT_EQ(runRealmkeep({"-v", file, "ann", "pw-ann"}).exitCode, 0);
}

}  // namespace
