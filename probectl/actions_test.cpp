/*
 * Runs the action block against a fake component and checks what reaches the two output streams,
 * which calls the component saw, and the exit status. A test fills the options with parse,
 * arranges answers or failures in the fake, calls perform, and then compares. GoogleTest builds a
 * new fixture for each test, so nothing carries over between tests. Within a test that loops over
 * cases, the fake and the run are shared, so such loops reset what the next case depends on and
 * open a new capture.
 */
#include "actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_fixture.h"
#include "capture.h"
#include "fake_management.h"
#include "probectl/options.h"

namespace {

using probectl_test::ActionBlock;
using probectl_test::Failure;
using probectl_test::FakeInfo;
using probectl_test::FakeManagement;
using probectl_test::StreamCapture;

// One command line asks for the whole table, with -v, so the expected text fixes order, progress
// lines and result lines together. Adding, moving or rewording a row of the table has to be
// matched here in both the output and the call list.
TEST_F(ActionBlock, EveryActionInTheFixedOrderWithItsLines) {
    fake.connections.senders.push_back({});
    fake.connections.senders[0].name = "s1";
    fake.connections.senders[0].fromHost = "h";
    // With port 0 the listing leaves out its "from" line even though a host is set: the expected
    // text goes straight from the name to the ids.
    fake.connections.senders[0].fromPort = 0;
    fake.connections.senders[0].firstId = 1;
    fake.connections.senders[0].secondId = 2;
    // Given in the reverse of the order they are performed in.
    parse({"-v", "-s", "bye", "-r",  "t",   "x",   "y",   "--reopenLog", "--setLogFile", "new.log",
           "-I", "a",  "-Ib", "-xs", "3:4", "why", "-xr", "5:6",         "because",      "-c",
           "-E", "-D", "-U",  "-H",  "-P",  "-F",  "-B",  "-R",          "-C",           "-O",
           "-L", "-Y", "-Pm", "-Vm", "-M",  "-T",  "-N",  "-l",          "error",        "-d"});
    // Stands in for the line the connect step leaves in the buffer. With -v it must come out ahead
    // of the first action's output.
    run.msgBuffer << "Connected to remote component" << std::endl;
    perform();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(run.exitStatus, 0);
    // Some values are chosen for their formatting. The logical ID is the largest uint64_t, so a
    // signed conversion would show. The physical memory appears with the six significant digits a
    // stream uses by default, as 1.23457e+06. "-I a" and "-Ib" show that a category may be
    // separate from its option or attached to it, and both end up in one progress line.
    EXPECT_EQ(capture.out(),
              "Connected to remote component\n"
              "Performing deep ping...\n"
              "Deep ping:         SUCCEEDED\n"
              "Setting log level to ERROR...\n"
              "Getting component name...\n"
              "Component name:    alpha\n"
              "Getting component type...\n"
              "Component type:    sample\n"
              "Getting component uptime...\n"
              "Component uptime:    98765\n"
              "Getting component virtual memory...\n"
              "Component virtual memory:    512.25\n"
              "Getting component physical memory...\n"
              "Component physical memory:    1.23457e+06\n"
              "Getting physical ID...\n"
              "Physical ID:       11\n"
              "Getting logical ID...\n"
              "Logical ID:        18446744073709551615\n"
              "Getting log level...\n"
              "Log level:         WARN\n"
              "Getting component version...\n"
              "Component version: 2.1\n"
              "Getting product version...\n"
              "Product version:   7.0\n"
              "Getting build number...\n"
              "Build number:      b99\n"
              "Getting build platform...\n"
              "Build platform:    linux-armhf\n"
              "Getting process ID...\n"
              "Process ID:        4242\n"
              "Getting hostname...\n"
              "Hostname:          node1\n"
              "Getting username...\n"
              "Username:          zl\n"
              "Getting working directory...\n"
              "Working directory: /srv/zl\n"
              "Getting remote port...\n"
              "Remote port:       15903\n"
              "Getting connections...\n"
              "Connections:\n"
              "Sender: s1\n"
              "    with ids 1/2\n"
              "\n\n"
              "Disconnecting id= 5:6, reason=because\n"
              "Successfully disconnected receiver\n"
              "Disconnecting id= 3:4, reason=why\n"
              "Successfully disconnected sender\n"
              "Requesting info for categories a,b...\n"
              "Category \"a\"\n"
              "    \"k1\"=\"v1\"\n"
              "    \"k2\"=\"v2\"\n"
              "Category \"b\"\n"
              "Setting log file to new.log\n"
              "ok\n"
              "Reopening log file\n"
              "ok\n"
              "Sending request t [x, y]...\n"
              "Response:\n"
              "ok\n"
              "Requesting shutdown with reason \"bye\"...\n");
    // The call list is checked apart from the text, because output is written after the calls and
    // could be in order when they are not. It also shows the arguments: "error" arrives as 5, info
    // is asked for with refresh, and the requests carry an empty body.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"deepPing",
                                                    "setLogLevel(5)",
                                                    "getName",
                                                    "getType",
                                                    "getUptime",
                                                    "getVMemory",
                                                    "getPMemory",
                                                    "getPhysicalId",
                                                    "getLogicalId",
                                                    "getLogLevel",
                                                    "getComponentVersion",
                                                    "getProductVersion",
                                                    "getBuildNumber",
                                                    "getBuildPlatform",
                                                    "getPID",
                                                    "getHostname",
                                                    "getUsername",
                                                    "getCurrentDirectory",
                                                    "getPort",
                                                    "getConnections",
                                                    "disconnectReceiver(5:6|because)",
                                                    "disconnectSender(3:4|why)",
                                                    "getInfo(a|refresh)",
                                                    "getInfo(b|refresh)",
                                                    "doRequest(setLogFile|new.log|body=)",
                                                    "doRequest(reopenLog|body=)",
                                                    "doRequest(t|x|y|body=)",
                                                    "shutdown(bye)"}));
}

// Type is given before name, yet name is printed first. Without -v there are no progress lines,
// just label and value.
TEST_F(ActionBlock, OrderDoesNotFollowTheCommandLine) {
    parse({"-T", "-N"});
    perform();
    EXPECT_EQ(capture.out(), "Component name:    alpha\nComponent type:    sample\n");
    EXPECT_EQ(run.exitStatus, 0);
}

// Pins which rows -a switches on. Deep ping, info, and whatever changes the component, such as the
// log level, disconnects, requests and shutdown, must stay out of it.
TEST_F(ActionBlock, GetAllIsTheQueriesAndConnectionsOnly) {
    parse({"-a"});
    perform();
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{
                  "getName", "getType", "getUptime", "getVMemory", "getPMemory", "getPhysicalId",
                  "getLogicalId", "getLogLevel", "getComponentVersion", "getProductVersion",
                  "getBuildNumber", "getBuildPlatform", "getPID", "getHostname", "getUsername",
                  "getCurrentDirectory", "getPort", "getConnections"}));
    EXPECT_EQ(run.exitStatus, 0);
}

// Each action's failure label and status, when the library reports a failure.
struct LabelCase {
    std::vector<std::string> args;
    // The fake's key for the call that is to fail. It does not identify the action: setting the
    // log file, reopening the log and sending a request all go through doRequest, and differ here
    // by the expected label.
    const char* op;
    // The whole of standard error. For a query it starts with the value's label, because the
    // failure is shown on the line where the value would have been.
    const char* err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case, for
// example "getInfo failing for [-I] [a]", instead of dumping the bytes of the struct.
void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.op << " failing for";
    for (const auto& a : c.args) *os << " [" << a << "]";
}

// ActionBlock already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class FailureLabels : public ActionBlock, public testing::WithParamInterface<LabelCase> {};

// Standard output must stay empty, so a failing action's label, and its progress line with -v,
// have to go to standard error together with the message.
TEST_P(FailureLabels, ReachStandardErrorWithTheStatus) {
    const LabelCase& c = GetParam();
    parse(c.args);
    fail(c.op);
    perform();
    EXPECT_EQ(capture.err(), c.err);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(run.exitStatus, c.status);
}

// Both ways of asking for a deep ping end with 3, the other actions with 2. Queries show two texts
// in a row: -N gives "Component name:    " as the label and then "Get component name: " as the
// failure label. Actions without a label show the failure label alone. A new row in the table
// needs a case here.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailureLabels,
    testing::Values(
        LabelCase{{"-d"}, "deepPing", "Deep ping: boom\n", 3},
        LabelCase{{"--pingWhileUp"}, "deepPing", "Deep ping: boom\n", 3},
        LabelCase{{"-l", "info"}, "setLogLevel", "Set log level: boom\n", 2},
        LabelCase{{"-N"}, "getName", "Component name:    Get component name: boom\n", 2},
        LabelCase{{"-T"}, "getType", "Component type:    Get component type: boom\n", 2},
        LabelCase{{"-M"}, "getUptime", "Component uptime:    Component get uptime: boom\n", 2},
        LabelCase{{"-Vm"},
                  "getVMemory",
                  "Component virtual memory:    Component get virtual memory: boom\n",
                  2},
        LabelCase{{"-Pm"},
                  "getPMemory",
                  "Component physical memory:    Component get physical memory: boom\n",
                  2},
        LabelCase{{"-Y"}, "getPhysicalId", "Physical ID:       Get physical ID: boom\n", 2},
        LabelCase{{"-L"}, "getLogicalId", "Logical ID:        Get logical ID: boom\n", 2},
        LabelCase{{"-O"}, "getLogLevel", "Log level:         Get log level: boom\n", 2},
        LabelCase{
            {"-C"}, "getComponentVersion", "Component version: Get component version: boom\n", 2},
        LabelCase{{"-R"}, "getProductVersion", "Product version:   Get product version: boom\n", 2},
        LabelCase{{"-B"}, "getBuildNumber", "Build number:      Get build number: boom\n", 2},
        LabelCase{{"-F"}, "getBuildPlatform", "Build platform:    Get build platform: boom\n", 2},
        LabelCase{{"-P"}, "getPID", "Process ID:        Get process ID: boom\n", 2},
        LabelCase{{"-H"}, "getHostname", "Hostname:          Get remote hostname: boom\n", 2},
        LabelCase{{"-U"}, "getUsername", "Username:          Get username: boom\n", 2},
        LabelCase{
            {"-D"}, "getCurrentDirectory", "Working directory: Get working directory: boom\n", 2},
        LabelCase{{"-E"}, "getPort", "Remote port:       Get remote port: boom\n", 2},
        LabelCase{{"-c"}, "getConnections", "Get connections: boom\n", 2},
        LabelCase{{"-xr", "1:2", "r"}, "disconnectReceiver", "Disconnect receiver: boom\n", 2},
        LabelCase{{"-xs", "1:2", "r"}, "disconnectSender", "Disconnect sender: boom\n", 2},
        LabelCase{{"-I", "a"}, "getInfo", "Get info: boom\n", 2},
        LabelCase{{"--setLogFile", "x"}, "doRequest", "Set log file: boom\n", 2},
        LabelCase{{"--reopenLog"}, "doRequest", "Reopen log file: boom\n", 2},
        LabelCase{{"-r", "t"}, "doRequest", "Send request: boom\n", 2},
        LabelCase{{"-s", "why"}, "shutdown", "Shutdown: boom\n", 2},
        // With -v the progress line goes with the error.
        LabelCase{{"-v", "-N"},
                  "getName",
                  "Getting component name...\nComponent name:    Get component name: boom\n",
                  2},
        LabelCase{{"-v", "-s", "why"},
                  "shutdown",
                  "Requesting shutdown with reason \"why\"...\nShutdown: boom\n",
                  2}));

// The stream is chosen per action: the failed name query puts its progress line on standard error,
// while the process ID that follows goes to standard output as usual. The later success must not
// set the status back to 0.
TEST_F(ActionBlock, FailedActionLeavesLaterActionsAndKeepsStatus2) {
    parse({"-v", "-N", "-P"});
    fail("getName");
    perform();
    EXPECT_EQ(capture.err(),
              "Getting component name...\nComponent name:    Get component name: boom\n");
    EXPECT_EQ(capture.out(), "Getting process ID...\nProcess ID:        4242\n");
    EXPECT_EQ(run.exitStatus, 2);
}

// A failure the library reports stays with its action; any other exception ends the block
// under the run's top-level message, with the status the block had reached.
TEST_F(ActionBlock, ExceptionKinds) {
    // The three cases use the same command line and let the middle query fail, so the result of
    // the name query is printed each time and the process ID shows whether the block went on. An
    // exception that is neither of the two library kinds is reported with a general text instead
    // of its own "boom".
    struct {
        Failure::Kind kind;
        const char* out;
        const char* err;
        std::vector<std::string> lastCalls;
    } cases[] = {
        {Failure::kManagement,
         "Component name:    alpha\nProcess ID:        4242\n",
         "Component type:    Get component type: boom\n",
         {"getType", "getPID"}},
        {Failure::kEngine,
         "Component name:    alpha\n",
         "Component type:    Failed to perform requested management actions: boom\n",
         {"getName", "getType"}},
        {Failure::kOther,
         "Component name:    alpha\n",
         "Component type:    Failed to perform requested management actions: Caught unexpected "
         "exception\n",
         {"getName", "getType"}},
    };
    for (const auto& c : cases) {
        // A capture of its own for each turn, so that the comparison sees just this turn's output.
        StreamCapture local;
        fake.calls.clear();
        parse({"-N", "-T", "-P"});
        // Replaces the entry the previous turn made for the same call, so the failures need no
        // clearing here.
        fail("getType", c.kind);
        perform();
        EXPECT_EQ(local.out(), c.out);
        EXPECT_EQ(local.err(), c.err);
        // Must be a fatal assertion: the next line steps back two places from the end, which is
        // undefined for a shorter list.
        ASSERT_GE(fake.calls.size(), 2u);
        // The last two calls tell the cases apart. Ending in getType proves that getPID was not
        // called after the abort; ending in getPID proves that a reported failure did not stop the
        // block.
        EXPECT_EQ(std::vector<std::string>(fake.calls.end() - 2, fake.calls.end()), c.lastCalls);
        // perform sets the status to 0 before each turn. In the aborted cases the name query has
        // succeeded by then and the top-level handler leaves the status alone, so 0 remains.
        EXPECT_EQ(run.exitStatus, c.kind == Failure::kManagement ? 2 : 0);
    }
}

// The reported failure of the name query sets 2 and the block continues; the type query then
// aborts it, and the 2 must survive. The type label still precedes the top-level message, so both
// failures read as complete lines.
TEST_F(ActionBlock, UnexpectedExceptionKeepsTheStatusReachedSoFar) {
    parse({"-N", "-T"});
    fail("getName");
    fail("getType", Failure::kOther);
    perform();
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(capture.err(),
              "Component name:    Get component name: boom\n"
              "Component type:    Failed to perform requested management actions: Caught "
              "unexpected exception\n");
}

// The buffered line follows the first action's output to whichever stream that uses. Here the ping
// throws, so the connected line moves to standard error along with the progress line, and standard
// output stays empty.
TEST_F(ActionBlock, ConnectedLineGoesToStandardErrorWhenTheDeepPingFails) {
    parse({"-v", "-d"});
    run.msgBuffer << "Connected to remote component" << std::endl;
    fail("deepPing");
    perform();
    EXPECT_EQ(capture.err(),
              "Connected to remote component\nPerforming deep ping...\nDeep ping: boom\n");
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(run.exitStatus, 3);
}

TEST_F(ActionBlock, DeepPingResult) {
    // A ping answered with false differs from one that throws: it prints FAILED on standard
    // output, yet also gives 3. In the third case the status goes from 0 to 3 for the ping and
    // then to 2 for the name query, as the later failure wins.
    struct {
        std::vector<std::string> args;
        bool healthy;
        bool nameFails;
        const char* out;
        int status;
    } cases[] = {
        {{"-d"}, true, false, "Deep ping:         SUCCEEDED\n", 0},
        {{"-d"}, false, false, "Deep ping:         FAILED\n", 3},
        {{"-d", "-N"}, false, true, "Deep ping:         FAILED\n", 2},
        {{"--pingWhileUp"}, true, false, "Deep ping:         SUCCEEDED\n", 0},
    };
    for (const auto& c : cases) {
        StreamCapture local;
        // A name failure arranged for one case must not reach the next one.
        fake.failures.clear();
        parse(c.args);
        fake.deepPingResult = c.healthy;
        if (c.nameFails) fail("getName");
        perform();
        EXPECT_EQ(local.out(), c.out);
        EXPECT_EQ(run.exitStatus, c.status);
    }
}

// In the first two cases one id is 0, so nothing is called or printed and the status is 0. A
// single number stands for both ids: "5" arrives as 5:5. When the component answers false, the
// line says so on standard output, but standard error stays empty and the status stays 0.
TEST_F(ActionBlock, DisconnectNeedsTwoNonZeroIdsAndAFalseAnswerIsNoFailure) {
    struct {
        std::vector<std::string> args;
        bool answer;
        const char* out;
        std::vector<std::string> calls;
    } cases[] = {
        {{"-xr", "0:5", "why"}, true, "", {}},
        {{"-xs", "5:0", "why"}, true, "", {}},
        {{"-xr", "5", "why"},
         true,
         "Successfully disconnected receiver\n",
         {"disconnectReceiver(5:5|why)"}},
        {{"-xs", "1:2", "why"},
         false,
         "Failed to disconnect sender\n",
         {"disconnectSender(1:2|why)"}},
    };
    for (const auto& c : cases) {
        StreamCapture local;
        // The whole call list is compared below, so calls from the previous case would make this
        // one fail.
        fake.calls.clear();
        fake.disconnectResult = c.answer;
        parse(c.args);
        perform();
        EXPECT_EQ(local.out(), c.out);
        EXPECT_EQ(local.err(), "");
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(run.exitStatus, 0);
    }
}

// Two categories are planned as two calls of one action. After the first fails the second is
// skipped, so there is one message and one recorded call. The failure is set for getInfo as a
// whole, so a second call would have failed and been reported too.
TEST_F(ActionBlock, InfoStopsAtTheFirstFailure) {
    parse({"-I", "a", "-I", "b"});
    fail("getInfo");
    perform();
    EXPECT_EQ(capture.err(), "Get info: boom\n");
    EXPECT_EQ(fake.calls, std::vector<std::string>{"getInfo(a|refresh)"});
    EXPECT_EQ(run.exitStatus, 2);
}

// The empty argument has already become the category "categories" by the time the progress line is
// written, so it shows in that line and in the call. It counts as one category, hence the singular
// "category" in the text.
TEST_F(ActionBlock, EmptyInfoCategoryAsksForAllCategories) {
    parse({"-v", "-I", ""});
    perform();
    EXPECT_EQ(capture.out(),
              "Requesting info for category categories...\n"
              "Category \"categories\"\n    \"a\"=\"2\"\n    \"b\"=\"0\"\n");
    EXPECT_EQ(fake.calls, std::vector<std::string>{"getInfo(categories|refresh)"});
}

// The list holds nothing but its terminating null, which the listing shows as "(all)". It is
// static, so the record can point at it for as long as a test runs.
const char* const kListenAll[] = {nullptr};

// Senders are listed before receivers. s1 has a host and port and gets a "from" line; s2 has an
// empty host and gets none.
TEST_F(ActionBlock, ConnectionsListing) {
    auto& c = fake.connections;
    c.senders.resize(2);
    c.senders[0].name = "s1";
    c.senders[0].fromHost = "10.0.0.1";
    c.senders[0].fromPort = 4000;
    c.senders[0].firstId = 1;
    c.senders[0].secondId = 2;
    c.senders[1].name = "s2";
    c.senders[1].fromHost = "";
    c.senders[1].firstId = 3;
    c.senders[1].secondId = 4;
    c.receivers.resize(1);
    c.receivers[0].name = "r1";
    c.receivers[0].fromHost = "h";
    c.receivers[0].fromPort = 5000;
    c.receivers[0].firstId = 5;
    c.receivers[0].secondId = 6;
    c.receivers[0].listeningOn = kListenAll;
    // The two flags are printed together: slow with disconnectIfSlow off reads "Slow. Will block
    // if slow".
    c.receivers[0].slow = true;
    c.receivers[0].disconnectIfSlow = false;
    parse({"-c"});
    perform();
    EXPECT_EQ(capture.out(),
              "Connections:\n"
              "Sender: s1\n    from 10.0.0.1:4000\n    with ids 1/2\n\n\n"
              "Sender: s2\n    with ids 3/4\n\n\n"
              "Receiver: r1\n    from h:5000\n    with ids 5/6\n"
              "    listening on (all)\n    Slow. Will block if slow\n");
}

// The heading is printed even when there are no senders or receivers, so an empty answer can be
// told from an action that did not run.
TEST_F(ActionBlock, EmptyConnectionsListing) {
    parse({"-c"});
    perform();
    EXPECT_EQ(capture.out(), "Connections:\n");
}

// Separates the two response shapes. Reopening the log and setting the log file print an empty
// line for an empty answer; a free request prints nothing. With -v the request still shows
// "Response:", because that heading belongs to the progress text.
TEST_F(ActionBlock, EmptyResponses) {
    fake.response = "";
    struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"--reopenLog"}, "\n"},
        {{"--setLogFile", "x"}, "\n"},
        {{"-r", "t"}, ""},
        {{"-v", "-r", "t"}, "Sending request t []...\nResponse:\n"},
    };
    for (const auto& c : cases) {
        StreamCapture local;
        parse(c.args);
        perform();
        EXPECT_EQ(local.out(), c.out);
    }
}

}  // namespace

// A hostile or broken component must not steer the operator's terminal: control characters in
// anything it sent are shown as escapes in the lines, and carried exactly in --json.
TEST_F(ActionBlock, ComponentTextsShowControlCharactersAsEscapes) {
    using namespace std::string_literals;
    fake.name = "\x1b]0;owned\x07";
    fake.response = "one\rtwo\0three\xc2\x9b"s;
    // Control characters are placed in the category name, a key and a value, since each is printed
    // separately. The line feed in the value must appear as \x0a, or it would start a line of its
    // own.
    FakeInfo hostile{"a\x1b[2J", {{"k\x7f", "v\n"}}};
    fake.infos["a"] = &hostile;
    // Set directly because the fixture's fail helper uses the fixed text "boom", and this case
    // needs a message containing a control character.
    fake.failures["getType"] = {Failure::kManagement, "bad\x1b[31m"};
    parse({"-N", "-T", "-I", "a", "-r", "t"});
    perform();
    EXPECT_EQ(capture.out(),
              "Component name:    \\x1b]0;owned\\x07\n"
              "Category \"a\\x1b[2J\"\n    \"k\\x7f\"=\"v\\x0a\"\n"
              "one\\x0dtwo\\x00three\\u009b\n");
    EXPECT_EQ(capture.err(), "Component type:    Get component type: bad\\x1b[31m\n");

    // An aborted call is reported by the top-level handler and not by the action's own failure
    // line, so escaping has to be checked on that path as well.
    StreamCapture aborted;
    fake.failures["getUsername"] = {Failure::kEngine, "worse\r"};
    parse({"-U"});
    perform();
    EXPECT_EQ(aborted.err(),
              "Username:          Failed to perform requested management actions: worse\\x0d\n");

    StreamCapture jsonCapture;
    // A new parse drops the earlier options, so the failure still set for getType does not matter:
    // the type is not asked for here.
    parse({"--json", "-N", "-r", "t"});
    perform();
    const auto got = object();
    // Compared with the fake's own strings after parsing the JSON back, so the escape character
    // and the zero byte must have survived unchanged.
    EXPECT_EQ(got["name"], fake.name);
    EXPECT_EQ(got["request"], fake.response);
}
