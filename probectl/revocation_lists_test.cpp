// --setRevocationList and --getRevocationLists through the in-process fake component: the file
// read with the identity library, one call per list, the lines, the JSON and the failures.
#include "revocation_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_fixture.h"
#include "batch.h"
#include "process.h"
#include "zlidentity/revocation.h"

namespace {

namespace management = com::zelto::management;
namespace gc = com::zelto::generic_component;
using probectl_test::ActionBlock;
using probectl_test::Failure;
using probectl_test::StreamCapture;

// A list of `authority` with `serials`, signed.
std::string signedList(const management::AuthorityKeyPair& authority, uint64_t number,
                       std::vector<uint64_t> serials, uint64_t issuedAt = 1767225600) {
    management::RevocationList fields;
    fields.number = number;
    fields.issuedAt = issuedAt;
    fields.serials = std::move(serials);
    // The result is the complete signed list in its binary form, so several results can simply be
    // joined with + to make a file of several lists.
    return management::signRevocationList(fields, authority);
}

// Runs the two actions against the fake component. A test sets the options with load() or parse(),
// scripts the fake's answers and failures, and then calls perform(). Two authorities are needed
// because a file with two lists of the same one is refused.
class RevocationLists : public ActionBlock {
  protected:
    // Writes `bytes` as the revocation file, parses `args` after "--setRevocationList FILE" and
    // reads the file as the run does before connecting.
    void load(const std::string& bytes, std::vector<std::string> args = {}) {
        zltest::writeFile(file(), bytes);
        // Put in front, so that the file name directly follows its option and whatever the test
        // passes comes after both.
        args.insert(args.begin(), {"--setRevocationList", file()});
        parse(args);
        std::string problem;
        // A fatal assertion returns from load() alone: the calling test goes on after it.
        ASSERT_TRUE(loadRevocationLists(&problem)) << problem;
    }
    std::string file() const { return dir.file("lists"); }

    zltest::TempDir dir;
    // The keys are new for each test, so real fingerprints differ from run to run. Expected texts
    // either compute them from the key or use the fixed names scripted into the fake.
    const management::AuthorityKeyPair first = management::AuthorityKeyPair::generate();
    const management::AuthorityKeyPair second = management::AuthorityKeyPair::generate();
};

TEST_F(RevocationLists, EachListOfTheFileIsHandedOverInFileOrder) {
    const std::string a = signedList(first, 7, {1, 5, 9});
    const std::string b = signedList(second, 2, {});
    // Each entry gives authority, number, serials and keys. The output is built from these answers
    // and not from the pushed bytes, which is why the made-up name "SHA256:first" shows up in the
    // lines below.
    fake.taken = {{"SHA256:first", 7, 3, 0}, {"SHA256:second", 2, 0, 0}};
    for (const bool verbose : {false, true}) {
        // The fake outlives a round: without clearing, the second round would compare a, b, a, b
        // with the expected a, b.
        fake.calls.clear();
        fake.pushedLists.clear();
        load(a + b, verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
        // Capturing starts after load(), so only what perform() prints is compared.
        StreamCapture lines;
        perform();
        EXPECT_EQ(lines.err(), "");
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(lines.out(),
                  std::string(verbose ? "Setting revocation lists from " + file() + "...\n" : "") +
                      "Revocation list 7 of authority SHA256:first in force: 3 serials, 0 keys\n"
                      "Revocation list 2 of authority SHA256:second in force: 0 serials, 0 keys\n");
        // Byte for byte the signed input: loadRevocationLists parses and serializes again, and a
        // changed byte on that way could break the signature.
        EXPECT_EQ(fake.pushedLists, (std::vector<std::string>{a, b}));
    }
}

// A refused list is a failed action with the component's text, escaped; the lists after it
// (of other authorities) are still handed over.
TEST_F(RevocationLists, ARefusedListFailsAloneWithTheComponentsTextEscaped) {
    load(signedList(first, 7, {1}) + signedList(second, 2, {4}) + "");
    fake.taken = {{"SHA256:first", 7, 1, 0}, {"SHA256:second", 2, 1, 0}};
    // The suffix picks the call by its position counted from 1. The message carries a raw escape
    // byte, which has to come out as the four visible characters \x1b so that it cannot act on a
    // terminal.
    fake.failures["setRevocationList:1"] = {
        Failure::kManagement, "revocation list refused: number 7 is not newer\x1b[2J"};
    StreamCapture lines;
    perform();
    EXPECT_EQ(lines.err(),
              "Set revocation list 1 of 2: revocation list refused: number 7 is not "
              "newer\\x1b[2J\n");
    EXPECT_EQ(lines.out(),
              "Revocation list 2 of authority SHA256:second in force: 1 serials, 0 keys\n");
    // One refusal is enough for status 2, even though the other list was taken.
    EXPECT_EQ(run.exitStatus, 2);
    // The refused list is recorded too, so 2 means that both calls were made.
    EXPECT_EQ(fake.pushedLists.size(), 2u);
}

// With a single list the label has no "1 of 2" part, and the failure is scripted without a
// position.
TEST_F(RevocationLists, OneListFailsUnderThePlainLabel) {
    load(signedList(first, 1, {}));
    fake.failures["setRevocationList"] = {Failure::kManagement,
                                          "permission denied: setRevocationList needs the admin "
                                          "role"};
    StreamCapture lines;
    perform();
    EXPECT_EQ(lines.err(),
              "Set revocation list: permission denied: setRevocationList needs the admin role\n");
    EXPECT_EQ(lines.out(), "");
    EXPECT_EQ(run.exitStatus, 2);
}

TEST_F(RevocationLists, HeldListsOneLineEachWithTheirUtcDate) {
    // The second list of the second case holds edge values: the largest 64-bit number, 2^64 - 1,
    // must print in full and unsigned, an issue time of 0 is the start of 1970, and the newline
    // inside the authority must appear as \x0a, or one list would spread over two lines.
    struct {
        std::vector<gc::GenericComponentRevocationList> held;
        const char* lines;
    } cases[] = {
        {{}, "Revocation lists: none\n"},
        {{{{"SHA256:abc", 7, 3, 1}, 1767225600},
          {{"SHA256:x\ny", 18446744073709551615ull, 0, 0}, 0}},
         "Revocation list 7 of authority SHA256:abc: 3 serials, 1 keys, issued "
         "2026-01-01T00:00:00Z\n"
         "Revocation list 18446744073709551615 of authority SHA256:x\\x0ay: 0 serials, 0 keys, "
         "issued 1970-01-01T00:00:00Z\n"},
    };
    for (const auto& c : cases) {
        for (const bool verbose : {false, true}) {
            fake.heldLists.lists = c.held;
            parse(verbose ? std::vector<std::string>{"-v", "--getRevocationLists"}
                          : std::vector<std::string>{"--getRevocationLists"});
            StreamCapture lines;
            perform();
            EXPECT_EQ(lines.err(), "");
            EXPECT_EQ(lines.out(),
                      std::string(verbose ? "Getting revocation lists...\n" : "") + c.lines);
            EXPECT_EQ(run.exitStatus, 0);
        }
    }
    // Now the query itself fails: the scripted text "boom" is expected behind the action's label,
    // with status 2.
    fail("getRevocationLists");
    parse({"--getRevocationLists", "-N"});
    StreamCapture lines;
    perform();
    EXPECT_EQ(lines.err(), "Get revocation lists: boom\n");
    EXPECT_EQ(run.exitStatus, 2);
}

// After the log file actions and before the request and the shutdown; the lists are handed over
// before they are shown, so that a run shows what it left.
TEST_F(RevocationLists, OrderAmongTheOtherActions) {
    // The order on the command line differs from the expected one: -s is given first, yet shutdown
    // is the last call, and --getRevocationLists precedes the log options but runs after them. The
    // run fixes the order, not the user.
    load(signedList(first, 1, {}),
         {"-s", "bye", "-r", "t", "--getRevocationLists", "--reopenLog", "--setLogFile", "x"});
    perform();
    // The fake logs a pushed list by its size, so the expected entry is derived from the bytes it
    // recorded.
    const std::string list = std::to_string(fake.pushedLists.at(0).size());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "doRequest(setLogFile|x|body=)", "doRequest(reopenLog|body=)",
                              "setRevocationList(" + list + " bytes)", "getRevocationLists",
                              "doRequest(t|body=)", "shutdown(bye)"}));
    // The batch announces the same calls: the lists' bytes as they are, the query read-only.
    std::vector<std::string> announced;
    for (const auto& call : plannedCalls()) {
        using C = gc::GenericComponentCall;
        if (call.operation == C::kSetRevocationList) {
            EXPECT_EQ(call.text, fake.pushedLists.at(0));
        }
        announced.push_back(std::to_string(call.operation));
    }
    // Both log file actions and -r go out as plain requests, hence kDoRequest three times among
    // the six entries.
    EXPECT_EQ(announced, (std::vector<std::string>{
                             std::to_string(gc::GenericComponentCall::kDoRequest),
                             std::to_string(gc::GenericComponentCall::kDoRequest),
                             std::to_string(gc::GenericComponentCall::kSetRevocationList),
                             std::to_string(gc::GenericComponentCall::kGetRevocationLists),
                             std::to_string(gc::GenericComponentCall::kDoRequest),
                             std::to_string(gc::GenericComponentCall::kShutdown)}));
}

TEST_F(RevocationLists, JsonHasAnEntryPerListInFileOrderAndTheHeldListsAsAnArray) {
    load(signedList(first, 7, {1}) + signedList(second, 2, {}), {"--json", "--getRevocationLists"});
    fake.taken = {{"SHA256:first", 7, 1, 0}, {"SHA256:second", 2, 0, 0}};
    // Failing the second call puts null in its place, so the array keeps one entry per list and
    // entry 2 still belongs to list 2. The errors entry names only the action; the position "2 of
    // 2" is in the stderr line.
    fake.failures["setRevocationList:2"] = {Failure::kManagement, "revocation list refused: no"};
    // This number is beyond 2^53, up to which a double holds every integer exactly. As a JSON
    // string it reaches readers that store numbers as doubles without rounding.
    fake.heldLists.lists = {{{"SHA256:first", 18446744073709551615ull, 1, 2}, 1767225600}};
    StreamCapture lines;
    perform();
    EXPECT_EQ(lines.err(), "Set revocation list 2 of 2: revocation list refused: no\n");
    EXPECT_EQ(run.exitStatus, 2);
    // Parsing drops the literal's layout, while ordered_json keeps the order of the keys, so the
    // comparison covers their order as well as the values.
    EXPECT_EQ(object().dump(), nlohmann::ordered_json::parse(R"({
      "setRevocationList": [
        {"authority": "SHA256:first", "number": "7", "serials": 1, "keys": 0},
        null
      ],
      "revocationLists": [
        {"authority": "SHA256:first", "number": "18446744073709551615", "serials": 1,
         "keys": 2, "issuedAt": "2026-01-01T00:00:00Z"}
      ],
      "errors": [{"action": "setRevocationList", "message": "revocation list refused: no"}]
    })")
                                   .dump());
}

// What the run refuses before it connects: the text names the file and the reason.
TEST_F(RevocationLists, AFileThatIsNoGoodRevocationFileIsRefusedNamingIt) {
    std::string forged = signedList(first, 3, {1});
    // Flipping one bit leaves length and layout alone, so the list still parses and fails at the
    // signature check.
    forged[forged.size() - 1] ^= 1;  // the signature's last byte
    // Validly signed and with a higher number than the list before it, 4 after 3, yet the file is
    // refused: a newer list does not replace an older one within a file.
    const std::string again = signedList(first, 4, {});
    const std::string fp = management::authorityFingerprint(first.publicKey);
    struct {
        const char* name;
        std::string bytes;  // none: no file at all
        // Tells "missing" from "empty", whose bytes are the same.
        bool write;
        std::string reason;
    } cases[] = {
        {"missing", "", false, "No such file or directory"},
        {"empty", "", true, "it holds no list"},
        {"forged", forged, true, "list 1: the signature is not that of its authority " + fp},
        {"two of one authority", signedList(first, 3, {}) + again, true,
         "list 2: list 1 is of the same authority " + fp + " (one list per authority)"},
        {"text", "zlrevo01 is not how it starts\n", true,
         "list 1: the revocation list ends inside its authority"},
    };
    for (const auto& c : cases) {
        // Each case has a path of its own, so no file written for another case can turn up under
        // "missing".
        const std::string path = dir.file(c.name);
        if (c.write) zltest::writeFile(path, c.bytes);
        parse({"--setRevocationList", path});
        std::string problem;
        EXPECT_FALSE(loadRevocationLists(&problem)) << c.name;
        EXPECT_EQ(problem, "revocation file " + path + ": " + c.reason) << c.name;
        // This holds for "two of one authority" too, whose first list is good by itself: a file is
        // loaded whole or not at all.
        EXPECT_TRUE(pushedRevocationLists().empty()) << c.name;
    }
}

}  // namespace
