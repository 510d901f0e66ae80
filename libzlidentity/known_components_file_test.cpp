// The known-components file on disk: read forgivingly, extended without duplicates, rid of an
// address's lines atomically, and safe against runs that write it at the same moment.
#include "zlidentity/known_components_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "identity_test_util.h"
#include "process.h"

namespace com {
namespace zelto {
namespace management {
namespace {

using test::failure;

// Uses lstat, so a symbolic link is described itself and not the file it points to. A failed call
// marks the test as failed but does not stop it; the caller then gets a zeroed struct.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Counts what a folder holds apart from "." and "..", so a temporary file left beside the list
// shows up as one entry too many. A folder that cannot be opened counts as 0.
std::size_t entriesOf(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    ::closedir(d);
    return count;
}

// A different key for each n: its four bytes go in lowest first, so 258 gives 2, 1, 0, 0. The
// fixed last byte keeps key 0 from being all zero.
IdentityKey keyNumber(uint32_t n) {
    IdentityKey key{};
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(n >> (8 * i));
    key[31] = 0x42;
    return key;
}

// One pin without its line end, so that each test can add LF, CR LF or nothing. The address is
// used as given: tests that compare file text must pass it in lower case, as the library writes
// it.
std::string line(const std::string& address, uint32_t n) {
    return address + " zelto-x25519 " + keyToBase64(keyNumber(n));
}

TEST(KnownComponentsFile, ABadLineOrAnOversizedTailIsSkippedWithAWarningNotTheWholeFile) {
    zltest::TempDir dir;
    const std::string known = dir.file("known");
    zltest::writeFile(known, "host zelto-x25519 x\n" + line("localhost:15903", 1) + "\n");
    KnownComponents read = readKnownComponentsFile(known);
    EXPECT_EQ(read.lookup("localhost", 15903, keyNumber(1)).status, KnownStatus::kKnown);
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_EQ(read.warnings[0], "known-components file " + known +
                                    ": line 1: 'host' is not host:port; the line is skipped");

    // Lines up to the byte limit are read; the rest, cut at a line's end, is not.
    std::string big = line("first:1", 1) + "\n";
    while (big.size() + 2 <= static_cast<std::size_t>(kMaxIdentityFileBytes)) big += "#\n";
    // The loop stops when another two-byte "#" line no longer fits, so kept is the byte limit or
    // one less. The line added next must therefore cross the limit, and the cut falls back to its
    // start, which is the byte the warning names.
    const std::size_t kept = big.size();
    big += line("last:1", 2) + "\n";
    zltest::writeFile(known, big);
    read = readKnownComponentsFile(known);
    EXPECT_EQ(read.lookup("first", 1, keyNumber(1)).status, KnownStatus::kKnown);
    EXPECT_EQ(read.lookup("last", 1, keyNumber(2)).status, KnownStatus::kUnknown);
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_EQ(read.warnings[0], "known-components file " + known +
                                    ": larger than 1048576 bytes; the lines past byte " +
                                    std::to_string(kept) + " are skipped");

    // With true as second argument a missing file reads as an empty list; without it the same path
    // is an error that carries the system's message.
    EXPECT_TRUE(readKnownComponentsFile(dir.file("none"), true).components.empty());
    EXPECT_EQ(failure([&] { readKnownComponentsFile(dir.file("none")); }),
              "known-components file " + dir.file("none") + ": No such file or directory");
}

TEST(KnownComponentsFile, RecordingAddsOnlyWhatIsMissingAndMakesTheFolderAndFile) {
    zltest::TempDir dir;
    const std::string known = dir.file(".zelto/known_components");
    // The host is given as "Gateway" but must be stored in lower case, which the comparison of the
    // file's text further down shows.
    const RecordedComponent first = recordKnownComponent(known, "Gateway", 15903, keyNumber(1));
    EXPECT_TRUE(first.added);
    EXPECT_EQ(first.line, 1u);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // The new folder is for its owner alone, while the file in it can be read by everyone.
    EXPECT_EQ(statOf(dir.file(".zelto")).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(known).st_mode & 07777, 0644u);

    // Only the case of the host differs, so this is the same address and key: nothing is written,
    // and the line reported is that of the entry already there.
    const RecordedComponent again = recordKnownComponent(known, "gateway", 15903, keyNumber(1));
    EXPECT_FALSE(again.added);
    EXPECT_EQ(again.line, 1u);
    EXPECT_EQ(zltest::readFile(known), line("gateway:15903", 1) + "\n");

    // A second key of the address (a re-keyed component) is added; a last line without its LF
    // gets one first.
    zltest::writeFile(known, zltest::readFile(known) + "# hand-written, no LF");
    const RecordedComponent second = recordKnownComponent(known, "gateway", 15903, keyNumber(2));
    EXPECT_TRUE(second.added);
    EXPECT_EQ(second.line, 3u);
    EXPECT_EQ(zltest::readFile(known), line("gateway:15903", 1) + "\n# hand-written, no LF\n" +
                                           line("gateway:15903", 2) + "\n");

    // Two folders are missing here, a and a/b. Only the last one would be made, so the call fails
    // and names the folder the user has to make first.
    EXPECT_EQ(failure([&] { recordKnownComponent(dir.file("a/b/known"), "h", 1, keyNumber(1)); }),
              "cannot create " + dir.file("a/b/known") + ": the folder " + dir.file("a") +
                  " does not exist (only a missing last folder, " + dir.file("a/b") +
                  ", is made; make " + dir.file("a") +
                  " first, or name a file in a folder that exists)");
}

TEST(KnownComponentsFile, RecordingRefusesALinkAndAFileAtItsLimits) {
    zltest::TempDir dir;
    const std::string target = dir.file("target");
    const std::string link = dir.file("known");
    zltest::writeFile(target, "");
    // The link points to a file that exists and is empty, so a write that followed the link would
    // succeed and show up in the target's text, which is compared at the end.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(failure([&] { recordKnownComponent(link, "h", 1, keyNumber(1)); }),
              "cannot open " + link +
                  ": it is a symbolic link, which is not followed when the file is written; name "
                  "the file it points to instead");
    EXPECT_EQ(failure([&] { removeKnownComponent(link, "h", 1); }),
              "cannot open " + link +
                  ": it is a symbolic link, which is not followed when the file is written; name "
                  "the file it points to instead");
    EXPECT_EQ(zltest::readFile(target), "");

    // A line past the entries read would never be read: refused, not appended again and again.
    std::string full;
    // Fills the list to exactly its entry limit. Ports start at n + 1 because port 0 is not valid,
    // and each line has its own address and key, so none is dropped as a duplicate and all of them
    // count.
    for (uint32_t n = 0; n < kMaxListedKeys; ++n)
        full += line("h:" + std::to_string(n + 1), n) + "\n";
    zltest::writeFile(target, full);
    EXPECT_EQ(failure([&] { recordKnownComponent(target, "other", 1, keyNumber(1)); }),
              "cannot add a line to " + target +
                  ": it holds as many lines as are read (10000 entries, 1048576 bytes); remove "
                  "the lines of components gone (probectl --remove-component) or trust their "
                  "authority with an @cert-authority line");
    // The full file already holds h:1 with key 0, as its first line. Looking for the entry comes
    // before the limit, so this reports "not added" where a new entry would throw.
    EXPECT_FALSE(recordKnownComponent(target, "h", 1, keyNumber(0)).added);
    EXPECT_EQ(zltest::readFile(target), full);
}

TEST(KnownComponentsFile, RemovalTakesEveryLineOfTheAddressAndKeepsEveryOtherByte) {
    const std::string a1 = line("gw:15903", 1);
    const std::string a2 = line("gw:15903", 2);
    const std::string other = line("gw:15904", 3);
    const std::string v6 = line("[fe80::1]:15903", 4);
    // An authority line that names the very address being removed. It is no pin of that address,
    // so the removal has to leave it in place.
    const std::string authority =
        "@cert-authority gw:15903 zelto-ed25519 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    const struct {
        const char* name;
        std::string before;
        std::string host;
        uint16_t port;
        std::string after;
        std::vector<uint32_t> lines;
    } cases[] = {
        {"two keys, comments and CR LF kept",
         "# mine\r\n" + a1 + "\r\n" + other + "\n\n" + a2 + "\n" + authority + "\n",
         "GW",
         15903,
         "# mine\r\n" + other + "\n\n" + authority + "\n",
         {2, 5}},
        {"last line without LF removed", other + "\n" + a1, "gw", 15903, other + "\n", {2}},
        {"last line without LF kept", a1 + "\n" + other, "gw", 15903, other, {1}},
        {"IPv6 in brackets or not", v6 + "\n" + a1 + "\n", "fe80::1", 15903, a1 + "\n", {1}},
        {"a damaged line of the address goes too",
         "  gw:15903 zelto-x25519 AAAA extra\n" + other,
         "gw",
         15903,
         other,
         {1}},
        {"only the whole address",
         "xgw:15903 zelto-x25519 A\n" + line("gw:159031", 1) + "\n",
         "gw",
         15903,
         "",
         {}},
    };
    for (const auto& c : cases) {
        // A folder of its own for each case, so that the count of entries at the end sees this
        // case's file and nothing else.
        zltest::TempDir dir;
        const std::string known = dir.file("known");
        zltest::writeFile(known, c.before);
        // Differs from the 0644 a newly made file gets, so a rewrite that did not carry the old
        // mode over would be noticed.
        ASSERT_EQ(::chmod(known.c_str(), 0640), 0);
        const struct stat before = statOf(known);
        const RemovedComponents removed = removeKnownComponent(known, c.host, c.port);
        EXPECT_TRUE(removed.fileExists) << c.name;
        // Checked even when nothing matches: the file exists, yet the list of removed lines is
        // empty.
        EXPECT_EQ(removed.lines, c.lines) << c.name;
        const struct stat after = statOf(known);
        EXPECT_EQ(after.st_mode & 07777, 0640u) << c.name;
        if (c.lines.empty()) {
            // Untouched: the same file, not a copy of it.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
            EXPECT_EQ(zltest::readFile(known), c.before) << c.name;
        } else {
            EXPECT_EQ(zltest::readFile(known), c.after) << c.name;
        }
        EXPECT_EQ(entriesOf(dir.path()), 1u) << c.name << ": a temporary file was left";
    }
    zltest::TempDir dir;
    // Removing from a missing file is no error; it is reported through fileExists, and the call
    // must not create the file as a side effect.
    EXPECT_FALSE(removeKnownComponent(dir.file("none"), "gw", 1).fileExists);
    EXPECT_NE(::access(dir.file("none").c_str(), F_OK), 0);
}

TEST(KnownComponentsFile, LinesRecordedWhileAnotherRunRemovesAreNeverLost) {
    zltest::TempDir dir;
    const std::string known = dir.file("known");
    zltest::writeFile(known, "# pins\n");
    constexpr uint32_t kWriters = 3;
    constexpr uint32_t kEach = 40;
    // Counts the writers that have finished. It is atomic because the main thread reads it while
    // the writers change it.
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because every writer is joined before those locals go away.
        writers.emplace_back([&, w] {
            for (uint32_t i = 0; i < kEach; ++i) {
                recordKnownComponent(known, "keep-" + std::to_string(w), 1, keyNumber(i));
            }
            ++done;
        });
    }
    // Removes the victim's lines over and over while the writers add theirs; bounded by count.
    uint32_t rounds = 0;
    for (; rounds < 2000 && done.load() < kWriters; ++rounds) {
        // A new key each round, so there is a line to add and then one to remove. The removal
        // rewrites the file while the writers append, which is where a line could get lost.
        recordKnownComponent(known, "victim", 1, keyNumber(rounds));
        removeKnownComponent(known, "victim", 1);
    }
    // The file is read only after all writers have ended, otherwise the count below could miss
    // lines still to come.
    for (std::thread& writer : writers) writer.join();
    const KnownComponents list = readKnownComponentsFile(known);
    EXPECT_TRUE(list.warnings.empty());
    // 3 writers with 40 keys each make 120 entries. Each writer has its own host and each line its
    // own key, so a smaller number means a lost line and not a dropped duplicate.
    EXPECT_EQ(list.components.size(), kWriters * kEach);
    for (uint32_t w = 0; w < kWriters; ++w) {
        for (uint32_t i = 0; i < kEach; ++i) {
            EXPECT_EQ(list.lookup("keep-" + std::to_string(w), 1, keyNumber(i)).status,
                      KnownStatus::kKnown);
        }
    }
    EXPECT_TRUE(list.findAll("victim", 1).empty());
    // rfind with position 0 can only match at the start, so this checks that the comment is still
    // the first line.
    EXPECT_EQ(zltest::readFile(known).rfind("# pins\n", 0), 0u);
    // Shows that at least one removal ran before the writers were done.
    EXPECT_GT(rounds, 0u);
}

}  // namespace
}  // namespace management
}  // namespace zelto
}  // namespace com
