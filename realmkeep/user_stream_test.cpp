#include "user_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "user_file.h"

namespace realmkeep {
namespace {

using rktest::errorOf;

// Gives `content` in pieces of at most `piece` bytes, so that lines cross the reads.
ReadFunction readerOf(const std::string& content, size_t piece) {
    auto offset = std::make_shared<size_t>(0);
    return [&content, piece, offset](char* buffer, size_t size) {
        const size_t n = std::min({size, piece, content.size() - *offset});
        std::memcpy(buffer, content.data() + *offset, n);
        *offset += n;
        return n;
    };
}

// The rewrite of today's way: the whole file loaded, the names removed, the rest rendered.
std::string loadedWay(const std::string& content, const std::vector<std::string_view>& leftOut) {
    UserTable table;
    table.load(content);
    for (std::string_view name : leftOut) table.remove(name);
    return std::string(renderUserFile(0, table).view());
}

// The streamed way, or "not in order".
std::string streamedWay(const std::string& content, const std::vector<std::string_view>& leftOut,
                        size_t piece, size_t sinkSize = kStreamWindow) {
    std::string out;
    ChunkSink sink([&](std::string_view bytes) { out.append(bytes); }, sinkSize);
    if (streamUserFile(readerOf(content, piece), sink, leftOut) == Streamed::kNotInOrder) {
        return "not in order";
    }
    EXPECT_EQ(sink.size(), out.size());
    return out;
}

// Files in the tool's order, and the edge cases of its format: the streamed rewrite writes
// exactly the bytes that loading the whole file and rendering it writes, whatever the pieces
// the file is read in and the room of the output buffer.
TEST(StreamUserFile, WritesWhatTheLoadedTableWrites) {
    const std::string sorted = "al:h1\nbob:h2\ncarol:h3\ndave:h4\n";
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string_view> leftOut;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"only comments and blank lines", "# c\n\n  // d\n\t\n", {}},
        {"in name order", sorted, {"new"}},
        {"the changed user first", "carol:new\n" + sorted, {"carol"}},
        {"the changed user already first, changed again", "carol:new\n" + sorted, {"zed"}},
        {"the user deleted", "bob:new\n" + sorted, {"bob"}},
        {"the user absent", sorted, {"nobody"}},
        {"the first user left out", sorted, {"al"}},
        {"the last user left out", sorted, {"dave"}},
        {"a user first that sorts last", "zed:hz\n" + sorted, {}},
        {"a user first that sorts first", "Al:hA\n" + sorted, {}},
        {"eight ahead in any order",
         "h:1\ng:2\nf:3\ne:4\nd:5\nc:6\nb:7\na:8\nc:9\nd:10\nz:11\n",
         {"e"}},
        {"a repeated name ahead and in the rest: the first wins",
         "bob:first\nbob:second\n" + sorted,
         {}},
        {"a name repeated in the rest", "al:1\nal:2\nal:3\nbob:4\n", {}},
        {"CR LF line ends, white space and comments among the lines",
         "carol:x\r\n  al:h1 \r\n# note\r\n\r\nbob:h2\r\n//x\ncarol:h3\r\ndave:h4",
         {}},
        {"several users on a line", "b:1:a:2\nc:3:d:4\nd:5\n", {}},
        {"an empty name, in order", ":h0\nal:h1\n", {}},
        {"high bytes sort last", "al:1\nbob:2\n\xc3\xa9:3\n", {}},
        {"no line feed at the end", "zz:1\nal:h1\nbob:h2", {"zz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = loadedWay(c.content, c.leftOut);
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, kStreamWindow}) {
            for (size_t sinkSize : {size_t{1}, size_t{5}, kStreamWindow}) {
                EXPECT_EQ(streamedWay(c.content, c.leftOut, piece, sinkSize), expected)
                    << "pieces of " << piece << ", output in pieces of " << sinkSize;
            }
        }
    }
}

// Any file the tool did not write in its order is left to the whole-file way, which still
// writes the right bytes; the streamed way only says so.
TEST(StreamUserFile, AnyOtherOrderIsLeftToTheWholeFileWay) {
    const std::string sorted = "b:1\nc:2\nd:3\ne:4\nf:5\ng:6\nh:7\ni:8\nj:9\n";
    const std::string cases[] = {
        "a:0\n" + sorted + "a:10\n",
        sorted + "a:0\n",
        "z:0\ny:1\nx:2\nw:3\nv:4\nu:5\nt:6\ns:7\nr:8\nq:9\n",
        // Ahead, but more than kMaxRecordsAhead records.
        "i:0\nh:1\ng:2\nf:3\ne:4\nd:5\nc:6\nb:7\na:8\n0:9\n1:10\n",
        // Ahead, but more bytes than are kept.
        "z:" + std::string(70000, 'h') + "\n" + sorted,
        // A line longer than the window.
        "a:" + std::string(kStreamWindow + 10, 'h') + "\nb:1\n",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content.substr(0, 60));
        EXPECT_EQ(streamedWay(content, {}, kStreamWindow), "not in order");
        EXPECT_EQ(streamedWay(content, {}, 5), "not in order");
        EXPECT_NE(loadedWay(content, {}), "");
    }
}

// Random files of the tool's shape (a few users ahead, the rest sorted with repeats) against
// the table: the same bytes every time.
TEST(StreamUserFile, RandomFilesOfTheToolsShape) {
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    for (int round = 0; round < 200; ++round) {
        std::uniform_int_distribution<int> count(0, 300), pick(0, 999), ahead(0, 8);
        std::vector<std::string> names;
        for (int i = count(random); i > 0; --i) {
            char name[16];
            std::snprintf(name, sizeof name, "u%03d", pick(random));
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::string content;
        std::vector<std::string> front;
        for (int i = ahead(random); i > 0; --i) front.push_back("u" + std::to_string(pick(random)));
        for (const auto& name : front) content += name + ":front\n";
        for (size_t i = 0; i < names.size(); ++i) {
            content += names[i] + ":h" + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
        }
        const std::string left = front.empty() ? "u500" : front[0];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        EXPECT_EQ(streamedWay(content, {left}, 1 + round % 50), loadedWay(content, {left}));
    }
}

// A malformed record is reported in the very words of the whole-file reader, by the check
// that keeps nothing and by the streamed rewrite, wherever it stands; the check accepts what
// the reader accepts, a line longer than the window included.
TEST(CheckUserFile, AcceptsAndRejectsWhatTheTableDoes) {
    const std::string kBad = "RealmKeep add/edit user - Badly formed user file";
    const std::string bad[] = {
        "abc\n", "a:b:c\n",           "a::h\n",
        "a:\n",  "ok:h\n# fine\nbad", "a:h\nb:h\n" + std::string(kStreamWindow, 'x') + "\n"};
    for (const auto& content : bad) {
        SCOPED_TRACE(content.substr(0, 40));
        EXPECT_EQ(errorOf([&] { checkUserFile(readerOf(content, 3)); }), kBad);
        EXPECT_EQ(errorOf([&] { UserTable().load(content); }), kBad);
        if (content.size() < kStreamWindow) {
            EXPECT_EQ(errorOf([&] { streamedWay(content, {}, 2); }), kBad);
        }
    }
    const std::string good[] = {"", "a:h\n", " :h\r\n", "#x\n" + std::string(3000000, '#'),
                                "a:" + std::string(kStreamWindow * 2, 'h')};
    for (const auto& content : good) {
        EXPECT_EQ(errorOf([&] { checkUserFile(readerOf(content, kStreamWindow)); }), "no error");
    }
}

}  // namespace
}  // namespace realmkeep
