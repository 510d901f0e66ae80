#include "pending_hashes.h"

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

// Hashing that gets no processor time while the caller works (here: it waits for the caller)
// is not running alongside, however long the caller has been busy.
TEST(PendingHashes, HashingThatWaitsIsNotRunningAlongside) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    PendingHashes hashes({"pw"}, [released](const std::string& password) {
        released.wait();
        return "h:" + password;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    volatile unsigned spins = 0;
    while (std::chrono::steady_clock::now() < until) spins = spins + 1;
    EXPECT_FALSE(hashes.ready());
    EXPECT_FALSE(hashes.runningAlongside());
    release.set_value();
    EXPECT_EQ(hashes.get(), std::vector<std::string>{"h:pw"});
}

}  // namespace
}  // namespace realmkeep
