#include "pending_hashes.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace realmkeep {
namespace {

TEST(PendingHashes, BcryptHashesInPasswordOrder) {
    PendingHashes hashes({"first", "second", ""});
    const std::vector<std::string>& made = hashes.get();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(hashes.ready());
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"first", made[0]},  {"second", made[1]}, {"", made[2]},
        {"second", made[0]}, {"first", made[1]},  {"first", made[2]},
    };
    EXPECT_EQ(rktest::bcryptAccepts(checks),
              (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(&hashes.get(), &made);
}

// Signals sent to the process must reach the main thread, which holds back the ending ones
// while it names and renames the temporary file: the hashing thread takes none of them, and
// the creator's own mask is as it was.
TEST(PendingHashes, TheHashingThreadTakesNoSignals) {
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    ASSERT_EQ(sigismember(&before, SIGTERM), 0);
    std::vector<int> blocked;
    PendingHashes hashes({"pw"}, [&blocked](const std::string&) {
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            blocked.push_back(sigismember(&mine, sig));
        return std::string("hash");
    });
    ASSERT_EQ(hashes.get(), std::vector<std::string>{"hash"});
    EXPECT_EQ(blocked, (std::vector<int>{1, 1, 1, 1}));
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    EXPECT_EQ(sigismember(&after, SIGINT), 0);
}

TEST(PendingHashes, PassesOnWhatHashingThrewOnEveryCall) {
    PendingHashes hashes({"good", "bad"}, [](const std::string& password) -> std::string {
        if (password == "bad") throw std::runtime_error("no random bytes");
        return "h:" + password;
    });
    for (int call = 0; call < 2; ++call) {
        try {
            hashes.get();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no random bytes");
        }
    }
    EXPECT_TRUE(hashes.ready());
}

// Hashing that has begun and not ended counts as running alongside; once the hashes are
// ready it no longer does.
TEST(PendingHashes, RunningAlongsideWhileHashing) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    PendingHashes hashes({"pw"}, [&entered, released](const std::string& password) {
        entered.set_value();
        released.wait();
        return "h:" + password;
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(hashes.runningAlongside());
    EXPECT_FALSE(hashes.ready());
    release.set_value();
    EXPECT_EQ(hashes.get(), std::vector<std::string>{"h:pw"});
    EXPECT_TRUE(hashes.ready());
    EXPECT_FALSE(hashes.runningAlongside());
}

}  // namespace
}  // namespace realmkeep
