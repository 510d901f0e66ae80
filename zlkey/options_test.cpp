#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zlkey {
namespace {

struct Parsed {
    bool ok = false;
    Options options;
    std::string problem;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zlkey");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed p;
    p.ok = parseArguments(static_cast<int>(argv.size()), argv.data(), p.options, p.problem);
    return p;
}

const std::vector<std::string> kSignClient = {
    "--sign-client", "ann.pub", "--authority", "ca", "--role",  "admin",
    "--name",        "Ann",     "--serial",    "17", "--valid", "2027-01-01:+30d"};

TEST(ZlkeyOptions, CommandsTakeTheirOptions) {
    Parsed p = parse(kSignClient);
    ASSERT_TRUE(p.ok) << p.problem;
    EXPECT_EQ(p.options.command, Command::kSignClient);
    EXPECT_EQ(p.options.file, "ann.pub");
    EXPECT_EQ(p.options.role, "admin");
    EXPECT_EQ(p.options.serial, 17u);
    EXPECT_EQ(p.options.validFrom, "2027-01-01");
    EXPECT_EQ(p.options.validTo, "+30d");

    p = parse({"--sign-component=gw.pub", "--authority=ca", "--principals",
               "gw-1:15903,[::1]:15903", "--name", "gw 1", "--serial", "0", "--valid",
               "2027-01-01T10:00:00Z:forever", "-o", "out", "--force"});
    ASSERT_TRUE(p.ok) << p.problem;
    EXPECT_EQ(p.options.file, "gw.pub");
    EXPECT_EQ(p.options.principals, (std::vector<std::string>{"gw-1:15903", "[::1]:15903"}));
    EXPECT_EQ(p.options.validFrom, "2027-01-01T10:00:00Z");
    EXPECT_EQ(p.options.validTo, "forever");
    EXPECT_TRUE(p.options.force);

    p = parse({"--revoke", "--authority", "ca", "--number", "4", "--serial", "5", "--serial",
               "18446744073709551615", "--key", "a.pub", "--key", "b.pub", "--serials-file", "s",
               "--update", "old", "-o", "new"});
    ASSERT_TRUE(p.ok) << p.problem;
    EXPECT_EQ(p.options.revokeSerials, (std::vector<uint64_t>{5, UINT64_MAX}));
    EXPECT_EQ(p.options.keyFiles, (std::vector<std::string>{"a.pub", "b.pub"}));
    EXPECT_EQ(p.options.updateFile, "old");
    // The command may come after its options.
    p = parse({"--serial", "1", "--serial", "2", "--revoke", "--authority", "ca", "--number", "4",
               "-o", "new"});
    ASSERT_TRUE(p.ok) << p.problem;
    EXPECT_EQ(p.options.revokeSerials, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(parse({"--help"}).ok);
    EXPECT_TRUE(parse({"--new-authority", "ca", "--comment", ""}).options.hasComment);
}

TEST(ZlkeyOptions, RefusalsSayWhatToGive) {
    std::vector<std::string> noRole = kSignClient;
    noRole.erase(noRole.begin() + 4, noRole.begin() + 6);
    std::vector<std::string> twoSerials = kSignClient;
    twoSerials.insert(twoSerials.end(), {"--serial", "18"});
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{},
         "give a command: --new-authority, --sign-client, --sign-component, --show, --revoke, "
         "--show-revocations or --fingerprint"},
        {{"--show"}, "--show needs a value"},
        {{"--show", "a", "--fingerprint", "b"},
         "give one command: --show and --fingerprint were both given"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--show", "a", "--role", "admin"}, "--role does not go with --show"},
        {{"--new-authority", "a", "-o", "b"}, "-o does not go with --new-authority"},
        {noRole, "--sign-client needs --role monitor|admin"},
        {twoSerials, "--serial is given twice"},
        {{"--sign-client", "a", "--role", "root"}, "--role 'root' is not monitor or admin"},
        {{"--sign-client", "a", "--serial", "-1"},
         "--serial '-1' is not a number from 0 to 18446744073709551615"},
        {{"--sign-client", "a", "--serial", "18446744073709551616"},
         "--serial '18446744073709551616' is not a number from 0 to 18446744073709551615"},
        {{"--sign-client", "a", "--valid", "now"}, "--valid 'now' is not FROM:TO (as in now:+30d)"},
        {{"--sign-component", "a", "--authority", "ca", "--name", "n", "--serial", "1", "--valid",
          "now:forever"},
         "--sign-component needs --principals host:port[,host:port...]"},
        {{"--revoke", "--authority", "ca", "--number", "1"}, "--revoke needs -o LIST"},
        {{"--revoke", "--authority", "ca", "-o", "x"}, "--revoke needs --number N"},
        {{"--force=yes", "--show", "a"}, "--force takes no value"},
        {{"--help", "--force"}, "--force does not go with --help"},
        {{"--new-authority", "a", "--comment", "x", "--comment", "y"}, "--comment is given twice"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.problem, c.problem);
    }
}

TEST(ZlkeyOptions, ValidityTimes) {
    const uint64_t now = 1798761600;
    uint64_t t = 0;
    std::string problem;
    EXPECT_TRUE(parseValidityTime("now", now, false, t, problem));
    EXPECT_EQ(t, now);
    EXPECT_TRUE(parseValidityTime("+30d", now, true, t, problem));
    EXPECT_EQ(t, now + 30 * 86400);
    EXPECT_TRUE(parseValidityTime("+12h", now, true, t, problem));
    EXPECT_EQ(t, now + 12 * 3600);
    EXPECT_TRUE(parseValidityTime("forever", now, true, t, problem));
    EXPECT_EQ(t, UINT64_MAX);
    EXPECT_TRUE(parseValidityTime("2106-02-07T06:28:16Z", now, true, t, problem));
    EXPECT_EQ(t, 4294967296u);
    EXPECT_FALSE(parseValidityTime("forever", now, false, t, problem));
    EXPECT_EQ(problem, "'forever' is for the end of --valid (as in now:forever)");
    for (const std::string bad :
         {"+0d", "+d", "+30", "+30w", "-1d", "2027-02-30", "tomorrow", "+99999999999999999d"}) {
        EXPECT_FALSE(parseValidityTime(bad, now, true, t, problem)) << bad;
        EXPECT_EQ(problem, "'" + bad +
                               "' is not a time: give YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ, now, "
                               "+30d, +12h or forever");
    }
}

}  // namespace
}  // namespace zlkey
