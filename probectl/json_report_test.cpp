#include "json_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
using probectl_test::ActionBlock;
using probectl_test::Failure;
using probectl_test::StreamCapture;

using JsonReportTest = ActionBlock;

const char* const kListening[] = {"a", "b", nullptr};

TEST_F(JsonReportTest, EveryResultUnderItsKeyWithRawValues) {
    auto& c = fake.connections;
    c.senders.resize(1);
    c.senders[0].name = "s1";
    c.senders[0].fromHost = "10.0.0.1";
    c.senders[0].fromPort = 4000;
    c.senders[0].firstId = 1;
    // The top of the 64-bit range: a reader that holds numbers as doubles would round it, so the
    // report must give it as a string.
    c.senders[0].secondId = 18446744073709551615ull;
    c.receivers.resize(1);
    c.receivers[0].name = "r1";
    c.receivers[0].fromHost = "";
    // The text listing leaves out the address for port 0; the JSON keeps both fields, as "" and 0.
    c.receivers[0].fromPort = 0;
    c.receivers[0].firstId = 5;
    c.receivers[0].secondId = 6;
    c.receivers[0].listeningOn = kListening;
    c.receivers[0].slow = true;
    c.receivers[0].disconnectIfSlow = false;
    // An answer of false is a result and not a failure: both disconnects report false while the
    // errors stay empty and the status stays 0.
    fake.disconnectResult = false;
    // "-Ib" has its category attached and "-I" takes "a" from the next argument; both end up under
    // the one "info" key. The request takes "t" and "x" and stops at "-s".
    parse({"--json",      "-d",  "-l",  "error", "-a", "-xr", "5:6",          "why",
           "-xs",         "3:4", "why", "-I",    "a",  "-Ib", "--setLogFile", "new.log",
           "--reopenLog", "-r",  "t",   "x",     "-s", "bye"});
    perform();
    // Nothing is on standard output at this point: performing the actions collects the values, and
    // writing the object is a separate step.
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(run.exitStatus, 0);

    const Json expected = Json::parse(R"({
      "deepPing": true,
      "setLogLevel": true,
      "name": "alpha",
      "type": "sample",
      "uptimeMs": 98765,
      "virtualMemoryMb": 512.25,
      "physicalMemoryMb": 1234567.8,
      "physicalId": "11",
      "logicalId": "18446744073709551615",
      "logLevel": "WARN",
      "componentVersion": "2.1",
      "productVersion": "7.0",
      "buildNumber": "b99",
      "buildPlatform": "linux-armhf",
      "pid": 4242,
      "hostname": "node1",
      "username": "zl",
      "workingDirectory": "/srv/zl",
      "port": 15903,
      "connections": {
        "senders": [{"name": "s1", "fromHost": "10.0.0.1", "fromPort": 4000,
                     "firstId": "1", "secondId": "18446744073709551615"}],
        "receivers": [{"name": "r1", "fromHost": "", "fromPort": 0, "firstId": "5",
                       "secondId": "6", "listeningOn": ["a", "b"], "slow": true,
                       "disconnectIfSlow": false}]
      },
      "disconnectReceiver": false,
      "disconnectSender": false,
      "info": {"a": {"k1": "v1", "k2": "v2"}, "b": {}},
      "setLogFile": "ok",
      "reopenLog": "ok",
      "request": "ok",
      "shutdown": true,
      "errors": []
    })");
    // Compared in order: the keys follow the order the actions are performed in.
    const Json got = object();
    EXPECT_EQ(got, expected) << got.dump(2);
}

// A failed action: its key holds null, the errors array names it, and standard error and the
// exit status are exactly what the same run without --json gives.
struct FailureCase {
    std::vector<std::string> args;
    // The call that is made to fail; setting the log file and sending a request both go through
    // doRequest.
    const char* op;
    const char* key;
};

class JsonFailures : public ActionBlock, public testing::WithParamInterface<FailureCase> {};

TEST_P(JsonFailures, KeyIsNullAndTheErrorIsListedAsWellAsOnStandardError) {
    const FailureCase& c = GetParam();
    fail(c.op);
    const TextRun text = textRun(c.args);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    StreamCapture withJson;
    parse(args);
    perform();
    EXPECT_EQ(withJson.out(), "");
    EXPECT_EQ(withJson.err(), text.err);
    EXPECT_EQ(run.exitStatus, text.status);
    const Json got = object();
    ASSERT_TRUE(got.contains(c.key)) << got.dump();
    EXPECT_TRUE(got[c.key].is_null()) << got.dump();
    EXPECT_EQ(got["errors"],
              Json::parse(std::string(R"([{"action": ")") + c.key + R"(", "message": "boom"}])"));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, JsonFailures,
    testing::Values(FailureCase{{"-d"}, "deepPing", "deepPing"},
                    FailureCase{{"-l", "info"}, "setLogLevel", "setLogLevel"},
                    FailureCase{{"-N"}, "getName", "name"},
                    FailureCase{{"-v", "-Vm"}, "getVMemory", "virtualMemoryMb"},
                    FailureCase{{"-L"}, "getLogicalId", "logicalId"},
                    FailureCase{{"-c"}, "getConnections", "connections"},
                    FailureCase{{"-xr", "1:2", "r"}, "disconnectReceiver", "disconnectReceiver"},
                    FailureCase{{"-I", "a"}, "getInfo", "info"},
                    FailureCase{{"--setLogFile", "x"}, "doRequest", "setLogFile"},
                    FailureCase{{"-r", "t"}, "doRequest", "request"},
                    FailureCase{{"-v", "-s", "why"}, "shutdown", "shutdown"}));

TEST_F(JsonReportTest, InfoKeepsTheCategoriesAnsweredBeforeAFailure) {
    // The categories are asked for in order: "a" answers, "b" fails, and the third, an empty text
    // that the option parser turns into "categories", is not reached.
    parse({"--json", "-I", "a", "-I", "b", "-I", ""});
    fail("getInfo:b");
    perform();
    EXPECT_EQ(capture.err(), "Get info: boom\n");
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(object(), Json::parse(R"({"info": {"a": {"k1": "v1", "k2": "v2"}},
                                       "errors": [{"action": "info", "message": "boom"}]})"));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"getInfo(a|refresh)", "getInfo(b|refresh)"}));
}

TEST_F(JsonReportTest, AnUnexpectedExceptionEndsTheBlockAndIsListedWithItsStageMessage) {
    parse({"--json", "-N", "-T", "-P"});
    // The name has been answered by then and keeps its value. The block ends at the type, so the
    // process ID stays null as well.
    fail("getType", Failure::kEngine);
    perform();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(),
              "Component type:    Failed to perform requested management actions: boom\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(object(), Json::parse(R"({"name": "alpha", "type": null, "pid": null,
        "errors": [{"action": "type",
                    "message": "Failed to perform requested management actions: boom"}]})"));
}

TEST_F(JsonReportTest, UnhealthyDeepPingIsFalseWithStatus3AndNoError) {
    fake.deepPingResult = false;
    parse({"--json", "-d"});
    perform();
    // Status 3 tells an unhealthy component from a failed call, which gives 2 in the info test
    // above.
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(object(), Json::parse(R"({"deepPing": false, "errors": []})"));
}

TEST_F(JsonReportTest, ProgressLinesGoToStandardError) {
    parse({"--json", "-v", "-N", "-P"});
    perform();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "Getting component name...\nGetting process ID...\n");
    EXPECT_EQ(object(), Json::parse(R"({"name": "alpha", "pid": 4242, "errors": []})"));
}

// Texts come as the component sent them, control characters and all; the written object is
// ASCII, so no conversion of standard output can alter it.
TEST_F(JsonReportTest, TextsAreExactAndTheObjectIsAscii) {
    // Control bytes, a quotation mark, a backslash and UTF-8 characters of two and three bytes,
    // which must come through writing and parsing unchanged.
    const std::string hostile = "a\x1b]0;owned\x07\r\"q\\\x01\x7f Z\xC3\xBCrich \xE2\x82\xAC";
    fake.name = hostile;
    fake.type = "bad \xFF byte";
    parse({"--json", "-N", "-T"});
    perform();
    std::ostringstream text;
    json.write(text);
    for (unsigned char ch : text.str()) {
        // The line ends of the indented output are the only characters below the blank that may
        // appear; those inside texts must be escaped.
        ASSERT_TRUE(ch < 0x80 && (ch >= 0x20 || ch == '\n')) << text.str();
    }
    const Json got = Json::parse(text.str());
    EXPECT_EQ(got["name"], hostile);
    // The lone byte FF is no UTF-8 and comes back as EF BF BD, the three bytes of U+FFFD.
    EXPECT_EQ(got["type"], "bad \xEF\xBF\xBD byte");
}

TEST_F(JsonReportTest, ErrorsOfTheRunsStagesAreListedToo) {
    // Nothing is performed here: the name was asked for but has no result, so it is null beside
    // the connection error.
    parse({"--json", "-N"});
    json.addError("connect", "Failed to connect to remote component: refused");
    EXPECT_EQ(object(), Json::parse(R"({"name": null, "errors": [
        {"action": "connect", "message": "Failed to connect to remote component: refused"}]})"));
}

}  // namespace
