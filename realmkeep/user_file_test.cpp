#include "user_file.h"

#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace realmkeep {
namespace {

using Users = std::vector<std::pair<std::string, std::string>>;

Users usersOf(const UserTable& table) {
    Users out;
    for (const auto& r : table.records()) out.emplace_back(r.name, r.hash);
    return out;
}

struct LoadCase {
    const char* what;
    std::string content;
    Users expected;
};

const LoadCase kLoadCases[] = {
    {"empty file", "", {}},
    {"comments, blank and white-space lines only",
     "# comment\n// other comment\n   # indented comment\n\n \t \n\v\f\n",
     {}},
    {"single slash starts a record", "/a:h\n", {{"/a", "h"}}},
    {"CRLF line ends", "a:h1\r\nb:h2\r\n", {{"a", "h1"}, {"b", "h2"}}},
    {"white space at the ends of a line is dropped",
     "  \ta:h1 \t\n\vb:h2\f\n",
     {{"a", "h1"}, {"b", "h2"}}},
    {"white space next to ':' belongs to the fields", "a :  h1\n", {{"a ", "  h1"}}},
    {"empty name", ":h\n", {{"", "h"}}},
    {"four fields are two users", "b:h2:a:h1\n", {{"a", "h1"}, {"b", "h2"}}},
    {"first record of a repeated name wins",
     "b:first\na:x\nb:second\n",
     {{"a", "x"}, {"b", "first"}}},
    {"repeated name within one line", "b:1:b:2\n", {{"b", "1"}}},
    {"last line without line feed", "a:h1\nb:h2", {{"a", "h1"}, {"b", "h2"}}},
    {"byte order: upper case first, a name before its extensions, high bytes last",
     "zed:1\nal:2\nAl:3\n\xc3\xa9:4\nalan:5\n",
     {{"Al", "3"}, {"al", "2"}, {"alan", "5"}, {"zed", "1"}, {"\xc3\xa9", "4"}}},
    {"hash bytes taken as they stand", "a:$2y$05$x y\r z\n", {{"a", "$2y$05$x y\r z"}}},
};

TEST(UserTableLoad, ReadsRecordsByTheFileRules) {
    for (const auto& c : kLoadCases) {
        UserTable table;
        table.load(c.content);
        EXPECT_EQ(usersOf(table), c.expected) << c.what;
    }
}

// Files this tool wrote start with the users last changed and have the rest in name order;
// others may be in any order. Either way the table is in name order and the first record of
// a name wins, whether the records out of order are a few in front or many.
TEST(UserTableLoad, OrdersAnyFileByNameKeepingFirstRecords) {
    for (int unordered : {0, 1, 2, 8, 9, 60}) {
        std::mt19937 random(static_cast<unsigned>(unordered));
        std::uniform_int_distribution<int> pick(0, 79);
        std::string content;
        std::map<std::string, std::string> expected;
        auto add = [&](int number, const std::string& hash) {
            char name[8];
            std::snprintf(name, sizeof name, "u%02d", number);
            content += std::string(name) + ":" + hash + "\n";
            expected.emplace(name, hash);  // keeps the first
        };
        // Names from the whole range, so some repeat names of the sorted part and each other.
        for (int i = 0; i < unordered; ++i) add(pick(random), "front" + std::to_string(i));
        for (int number = 0; number < 80; number += 2) add(number, "sorted");
        UserTable table;
        table.load(content);
        EXPECT_EQ(usersOf(table), Users(expected.begin(), expected.end())) << content;
    }
}

TEST(UserTableLoad, RejectsBadlyFormedRecords) {
    const char* const bad[] = {
        "abc\n",              // one field
        "a:b:c\n",            // three fields
        "a::h\n",             // adjacent separators make three fields
        "a:\n",               // empty hash at the end of the line
        "a:h:b:\n",           // empty hash of the second pair
        ":\n",                // empty name and empty hash
        "ok:h\n# fine\nbad",  // a bad record after good ones, without final line feed
    };
    for (const char* content : bad) {
        UserTable table;
        try {
            table.load(content);
            ADD_FAILURE() << "accepted: " << content;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "RealmKeep add/edit user - Badly formed user file") << content;
        }
        EXPECT_TRUE(table.records().empty()) << content;
    }
}

TEST(UserTableEdit, FindAndRemoveByExactName) {
    UserTable table;
    table.load("carol:h3\nalice:h1\nbob:h2\n");
    ASSERT_NE(table.find("bob"), nullptr);
    EXPECT_EQ(table.find("bob")->hash, "h2");
    EXPECT_EQ(table.find("bo"), nullptr);
    EXPECT_FALSE(table.remove("dave"));
    EXPECT_FALSE(table.remove("bobby"));
    EXPECT_TRUE(table.remove("bob"));
    EXPECT_EQ(usersOf(table), (Users{{"alice", "h1"}, {"carol", "h3"}}));
    EXPECT_TRUE(table.remove("alice"));
    EXPECT_TRUE(table.remove("carol"));
    EXPECT_TRUE(table.records().empty());
}

TEST(RenderUserFile, NewUsersFirstThenTheRestInNameOrder) {
    UserTable table;
    table.load("# old comment\nzed:hz\n\nann:ha:bob:hb\n");
    EXPECT_EQ(renderUserFile({{"new", "hn"}}, table).view(), "new:hn\nann:ha\nbob:hb\nzed:hz\n");
    EXPECT_EQ(renderUserFile({}, UserTable()).view(), "");
}

TEST(RenderUserFile, OutputReadsBackAsWritten) {
    UserTable table;
    table.load(" b:2\r\na:1:c:3\n");
    UserTable again;
    again.load(renderUserFile({{"d", "4"}}, table));
    EXPECT_EQ(usersOf(again), (Users{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
}

TEST(UserNameProblem, AcceptsNamesThatReadBack) {
    for (const char* name :
         {"bob", "a b", "-x", "a#", "a/b", "/a", "\xc3\xa9l\xc3\xa8ve", "a//b", "x\ty"}) {
        EXPECT_EQ(userNameProblem(name), "") << name;
    }
}

TEST(UserNameProblem, NamesTheProblem) {
    const std::pair<const char*, const char*> cases[] = {
        {"a:b", "user name must not contain ':'"},
        {":", "user name must not contain ':'"},
        {"a\nb", "user name must not contain a line feed"},
        {"a\rb", "user name must not contain a carriage return"},
        {" bob", "user name must not begin with white space"},
        {"\tbob", "user name must not begin with white space"},
        {"bob ", "user name must not end with white space"},
        {"bob\v", "user name must not end with white space"},
        {"#bob", "user name must not begin with '#'"},
        {"//bob", "user name must not begin with '//'"},
    };
    for (const auto& c : cases) EXPECT_EQ(userNameProblem(c.first), c.second) << c.first;
}

// The length is in bytes, as the other tools that read the file count it.
TEST(UserNameProblem, EmptyAndOverlongNamesAreRefused) {
    const std::string longest = std::string(253, 'a') + "\xc3\xa9";
    EXPECT_EQ(userNameProblem(longest), "");
    EXPECT_EQ(userNameLengthProblem(longest), "");
    const std::pair<std::string, const char*> cases[] = {
        {"", "user name must not be empty"},
        {longest + "b", "user name must not be longer than 255 bytes"},
        {std::string(100000, 'x'), "user name must not be longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(userNameProblem(c.first), c.second) << c.first.size();
        EXPECT_EQ(userNameLengthProblem(c.first), c.second) << c.first.size();
    }
}

}  // namespace
}  // namespace realmkeep
