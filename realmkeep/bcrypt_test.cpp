/*
 * Checks the hasher from outside: hashes made by create() go to an independent verifier together
 * with right and wrong passwords, so an error shared by hashing and matching here could not hide.
 * Other tests cover salts that differ between calls and settings that must throw. Each test uses
 * one hasher for all its hashes, which also exercises the reuse of its buffers.
 */
#include "bcrypt.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

const std::string kAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Expects the default cost, since "05" is part of the prefix. The 60 characters are 7 of prefix,
// 22 of salt and 31 of hash, and from index 7 on only the alphabet may occur.
void expectBcryptForm(const std::string& hash) {
    EXPECT_EQ(hash.size(), 60u) << hash;
    EXPECT_EQ(hash.compare(0, 7, "$2y$05$"), 0) << hash;
    EXPECT_EQ(hash.find_first_not_of(kAlphabet, 7), std::string::npos) << hash;
}

// Every hash is checked by python3-bcrypt: the password it was made from must verify, the
// wrong ones must not.
TEST(BCrypt, HashesVerifyIndependently) {
    const std::string long72(72, 'a');
    struct Case {
        std::string password;
        std::vector<std::string> accepted;
        std::vector<std::string> rejected;
    };
    // In the last case byte 72 decides: 72 a's and then "b" is cut to 72 a's, while 71 a's and
    // then "b" keeps its "b" and must fail.
    const Case cases[] = {
        {"secret", {"secret"}, {"Secret", "secret ", "", "secre"}},
        {"", {""}, {" ", "a"}},
        {"p\xc3\xa4ss w\xc3\xb6rd", {"p\xc3\xa4ss w\xc3\xb6rd"}, {"pass word"}},
        // Only the first 72 bytes count.
        {long72, {long72, long72 + "b", long72 + "whatever"}, {std::string(71, 'a')}},
        {long72 + "b", {long72, long72 + "c"}, {std::string(71, 'a') + "b"}},
    };
    bcrypt::BCrypt hasher;
    // Runs parallel to `expected`: both grow together, so index i means the same check in each and
    // in the verifier's answer.
    std::vector<std::pair<std::string, std::string>> checks;
    std::vector<bool> expected;
    for (const auto& c : cases) {
        const std::string hash = hasher.create(c.password);
        expectBcryptForm(hash);
        for (const auto& pw : c.accepted) {
            checks.emplace_back(pw, hash);
            expected.push_back(true);
        }
        for (const auto& pw : c.rejected) {
            checks.emplace_back(pw, hash);
            expected.push_back(false);
        }
    }
    std::vector<bool> accepted = rktest::bcryptAccepts(checks);
    for (size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(accepted[i], expected[i])
            << "password '" << checks[i].first << "' against " << checks[i].second;
    }
}

TEST(BCrypt, EveryHashHasItsOwnSalt) {
    bcrypt::BCrypt hasher;
    std::set<std::string> hashes, salts;
    std::vector<std::pair<std::string, std::string>> checks;
    for (int i = 0; i < 20; ++i) {
        std::string hash = hasher.create("same password");
        expectBcryptForm(hash);
        hashes.insert(hash);
        // The password is the same each time, so a repeated salt would repeat the whole hash; the
        // salt is the 22 characters after the 7 of prefix.
        salts.insert(hash.substr(7, 22));
        checks.emplace_back("same password", hash);
    }
    EXPECT_EQ(hashes.size(), 20u);
    EXPECT_EQ(salts.size(), 20u);
    for (bool ok : rktest::bcryptAccepts(checks)) EXPECT_TRUE(ok);
}

TEST(BCrypt, GenhashRejectsAnUnusableSetting) {
    bcrypt::BCrypt hasher;
    // In turn: a cost above bcrypt's limit of 31 with a salt of full length, a salt that is too
    // short, and an unknown prefix.
    for (const char* setting : {"$2y$99$abcdefghijklmnopqrstuu", "$2y$05$short", "$x$invalid"}) {
        EXPECT_THROW(hasher.genhash("pw", setting), std::runtime_error) << setting;
    }
    // The object stays usable after a failure.
    expectBcryptForm(hasher.create("pw"));
}

}  // namespace
