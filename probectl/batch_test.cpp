// The calls announced at connect time are exactly the calls the action block then makes: an
// announced call the block skipped would still be carried out by the component.
#include "batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_block.h"
#include "actions.h"
#include "capture.h"
#include "fake_management.h"
#include "probectl/options.h"

namespace {

using com::zelto::generic_component::GenericComponentCall;
using probectl_test::FakeManagement;
using probectl_test::StreamCapture;

// A call as FakeManagement records it.
std::string recorded(const GenericComponentCall& c) {
    using C = GenericComponentCall;
    static const char* const kPlain[] = {
        "deepPing",       "setLogLevel",         "getName",
        "getType",        "getUptime",           "getVMemory",
        "getPMemory",     "getPhysicalId",       "getLogicalId",
        "getLogLevel",    "getComponentVersion", "getProductVersion",
        "getBuildNumber", "getBuildPlatform",    "getPID",
        "getHostname",    "getUsername",         "getCurrentDirectory",
        "getPort",        "getConnections"};
    const std::string tuple = std::to_string(c.id.firstId) + ":" + std::to_string(c.id.secondId);
    switch (c.operation) {
        case C::kSetLogLevel:
            return "setLogLevel(" + std::to_string(c.level) + ")";
        case C::kDisconnectReceiver:
            return "disconnectReceiver(" + tuple + "|" + c.text + ")";
        case C::kDisconnectSender:
            return "disconnectSender(" + tuple + "|" + c.text + ")";
        case C::kGetInfo:
            return "getInfo(" + c.text + "|refresh)";
        case C::kDoRequest: {
            std::string call = c.text;
            for (const auto& a : c.args) call += "|" + a;
            return "doRequest(" + call + "|body=" + c.body + ")";
        }
        case C::kShutdown:
            return "shutdown(" + c.text + ")";
        case C::kSetRevocationList:
            return "setRevocationList(" + std::to_string(c.text.size()) + " bytes)";
        case C::kGetRevocationLists:
            return "getRevocationLists";
        default:
            return kPlain[c.operation];
    }
}

class Batch : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Batch, AnnouncesExactlyTheCallsTheBlockMakes) {
    std::vector<std::string> args = GetParam();
    args.insert(args.begin(), "probectl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    resetOptions();
    ASSERT_EQ(scanArguments(static_cast<int>(argv.size()), argv.data()), ParseOutcome::kAccepted);

    std::vector<std::string> announced;
    for (const auto& call : plannedCalls()) announced.push_back(recorded(call));

    probectl_test::FakeInfo info{"a", {}};
    FakeManagement fake;
    fake.infos = {{"a", &info}, {"b", &info}, {"categories", &info}};
    RunState run;
    run.management = &fake;
    StreamCapture capture;
    performActions(run);
    EXPECT_EQ(announced, fake.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Probectl, Batch,
    testing::Values(
        std::vector<std::string>{"-N"}, std::vector<std::string>{"-a", "-d"},
        std::vector<std::string>{"--pingWhileUp"},
        // Every action at once, given in the reverse of their order.
        std::vector<std::string>{
            "-s",      "bye",     "-r", "t",   "x",   "y",     "--reopenLog", "--setLogFile",
            "new.log", "-I",      "a",  "-Ib", "-xs", "3:4",   "why",         "-xr",
            "5:6",     "because", "-a", "-L",  "-l",  "error", "-d"},
        // Disconnects that are not asked for: a zero id, or no reason.
        std::vector<std::string>{"-xr", "0:5", "why", "-N"},
        // An empty -I argument asks for the category "categories"; a request without arguments.
        std::vector<std::string>{"-I", "", "-r", "t"}));

}  // namespace
