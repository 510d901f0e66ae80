/*
 * Checks parseOptions from three sides: the defaults left by an empty command line, one command
 * line that sets many options at once, and a table of refused command lines with their exact
 * messages. The tests call the parser directly with argument lists that leave out the program
 * name, as zl_main does.
 */
#include "zlsample/options.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zlsample {
namespace {

using namespace com::zelto::generic_component;

// The literals repeat the defaults printed in kUsage, so changing an initializer in Options
// without the help text shows up here.
TEST(OptionsTest, DefaultsAreTheDocumentedOnes) {
    Options o = parseOptions({});
    EXPECT_EQ(o.port, 15903);
    EXPECT_EQ(o.address, "127.0.0.1");
    EXPECT_EQ(o.name, "zlsample");
    EXPECT_EQ(o.type, "sample");
    EXPECT_EQ(o.logDir, ".");
    EXPECT_EQ(o.logFile, "zlsample.log");
    EXPECT_EQ(o.logLevel, LOG_LEVEL_INFO);
    EXPECT_TRUE(o.keyFile.empty());
    EXPECT_TRUE(o.clientsFile.empty());
    EXPECT_FALSE(o.help);
}

TEST(OptionsTest, ReadsEveryOption) {
    // Mixes the two ways to give a value, "--logical-id=5" and "--port" followed by "2000", so
    // that both paths of takeValue run and a wrong step of i would upset the options that follow.
    Options o = parseOptions({"--port",
                              "2000",
                              "--address",
                              "::1",
                              "--name",
                              "n",
                              "--type",
                              "t",
                              "--physical-id",
                              "18446744073709551615",
                              "--logical-id=5",
                              "--component-version",
                              "cv",
                              "--product-version",
                              "pv",
                              "--build-number",
                              "bn",
                              "--build-platform",
                              "bp",
                              "--config",
                              "c.json",
                              "--log-dir",
                              "/l",
                              "--log-file",
                              "f.log",
                              "--log-level",
                              "debug",
                              "--key-file",
                              "k",
                              "--clients-file=clients",
                              "--fail",
                              "getName=it broke",
                              "--fail=doRequest=a=b",
                              "--deep-ping-false",
                              "--delay-ms",
                              "250",
                              "--close-mid-answer",
                              "getPID",
                              "--help"});
    EXPECT_EQ(o.port, 2000);
    EXPECT_EQ(o.address, "::1");
    EXPECT_EQ(o.name, "n");
    EXPECT_EQ(o.type, "t");
    // The largest 64-bit value must pass; the refusal test below uses the number one higher.
    EXPECT_EQ(o.physicalId, 18446744073709551615ull);
    EXPECT_EQ(o.logicalId, 5u);
    EXPECT_EQ(o.componentVersion, "cv");
    EXPECT_EQ(o.productVersion, "pv");
    EXPECT_EQ(o.buildNumber, "bn");
    EXPECT_EQ(o.buildPlatform, "bp");
    EXPECT_EQ(o.configFile, "c.json");
    EXPECT_EQ(o.logDir, "/l");
    EXPECT_EQ(o.logFile, "f.log");
    // The level was given in lower case.
    EXPECT_EQ(o.logLevel, LOG_LEVEL_DEBUG);
    EXPECT_EQ(o.keyFile, "k");
    EXPECT_EQ(o.clientsFile, "clients");
    EXPECT_EQ(o.fail.at("getName"), "it broke");
    // The argument "--fail=doRequest=a=b" is cut at its first '=' by the parser and at the next
    // one by the --fail branch, and the last '=' stays in the text.
    EXPECT_EQ(o.fail.at("doRequest"), "a=b");
    EXPECT_TRUE(o.deepPingFalse);
    EXPECT_EQ(o.delayMs, 250u);
    EXPECT_EQ(o.closeMidAnswer.count("getPID"), 1u);
    EXPECT_TRUE(o.help);
}

// Messages are compared whole, because zl_main shows them to the user as they are.
TEST(OptionsTest, RefusesBadCommandLinesNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The --port rows each reach a different check: "0" passes unsignedValue and fails the port's
    // own test, "65536" exceeds the limit, "-1" is not all digits, and the last has no argument
    // left to take. "--key" shows that a shortened --key-file is not accepted.
    const Case cases[] = {
        {{"--port", "0"}, "--port must be between 1 and 65535"},
        {{"--port", "65536"}, "--port value 65536 is out of range"},
        {{"--port", "-1"}, "--port needs a non-negative number, not '-1'"},
        {{"--port"}, "--port needs a value"},
        {{"--physical-id", "18446744073709551616"},
         "--physical-id value 18446744073709551616 is out of range"},
        {{"--log-level", "LOUD"}, "--log-level: unknown level 'LOUD'"},
        {{"--fail", "getName"}, "--fail needs OP=TEXT, not 'getName'"},
        {{"--fail", "=x"}, "--fail needs OP=TEXT, not '=x'"},
        {{"--deep-ping-false=yes"}, "--deep-ping-false takes no value"},
        {{"--key", "abc"}, "unknown option '--key'"},
        {{"stray"}, "unknown option 'stray'"},
    };
    for (const Case& test : cases) {
        // Names the row in a failure report, since the rows share the same assertion lines.
        SCOPED_TRACE(test.message);
        try {
            parseOptions(test.args);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), test.message);
        }
    }
}

}  // namespace
}  // namespace zlsample
