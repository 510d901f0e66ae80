#include "probectl/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.h"
#include "command_line_fixture.h"
#include "usage.h"

namespace {

// Runs the parser on a command line given without the program name.
ParseOutcome parse(std::vector<std::string> args) {
    return parseCommandLine(std::move(args));
}

// The fields that differ from the defaults, in declaration order.
std::string describe(const OptionRecord& o) {
    const OptionRecord d;
    std::ostringstream s;
    auto flag = [&](const char* name, bool value) {
        if (value) s << ' ' << name;
    };
    if (std::strcmp(o.host, d.host) != 0) s << " host=" << o.host;
    if (o.port != d.port) s << " port=" << o.port;
    if (o.tofile) s << " file=" << o.fileoutName;
    flag("convert", o.convert);
    flag("verbose", o.verbose);
    flag("json", o.json);
    flag("metrics", o.metrics);
    flag("waitForUp", o.waitForUp);
    if (o.waitForSeconds != 0) s << " waitForSeconds=" << o.waitForSeconds;
    flag("pingWhileUp", o.pingWhileUp);
    if (o.timeoutMs != 0) s << " timeout=" << o.timeoutMs;
    flag("acceptNew", o.acceptNew);
    flag("optionsOK", o.optionsOK);
    flag("doDeepPing", o.doDeepPing);
    if (o.doSetLogLevel) s << " logLevel=" << o.logLevel;
    flag("doGetName", o.doGetName);
    flag("doGetType", o.doGetType);
    flag("doGetUptime", o.doGetUptime);
    flag("doGetVMemory", o.doGetVMemory);
    flag("doGetPMemory", o.doGetPMemory);
    flag("doGetPhysicalId", o.doGetPhysicalId);
    flag("doGetLogicalId", o.doGetLogicalId);
    flag("doGetLogLevel", o.doGetLogLevel);
    flag("doGetComponentVersion", o.doGetComponentVersion);
    flag("doGetProductVersion", o.doGetProductVersion);
    flag("doGetBuildNumber", o.doGetBuildNumber);
    flag("doGetBuildPlatform", o.doGetBuildPlatform);
    flag("doGetPID", o.doGetPID);
    flag("doGetHostname", o.doGetHostname);
    flag("doGetUsername", o.doGetUsername);
    flag("doGetCurrentDirectory", o.doGetCurrentDirectory);
    flag("doGetPort", o.doGetPort);
    flag("doGetConnections", o.doGetConnections);
    if (o.doGetInfo || !o.categories.empty()) {
        s << " info=";
        for (size_t i = 0; i < o.categories.size(); ++i) s << (i ? "," : "") << o.categories[i];
    }
    if (o.doSetLogFile) s << " setLogFile=" << o.setLogFile;
    flag("doReopenLog", o.doReopenLog);
    if (o.doSetRevocationList) s << " setRevocationList=" << o.revocationListFile;
    flag("doGetRevocationLists", o.doGetRevocationLists);
    if (o.doDoRequest) {
        s << " request=" << o.requestType << '[';
        for (size_t i = 0; i < o.requestArgs.size(); ++i) s << (i ? "," : "") << o.requestArgs[i];
        s << ']';
    }
    if (o.doShutdown) s << " shutdown=" << o.shutdownReason;
    if (o.disconnectRxId.firstId || o.disconnectRxId.secondId || o.disconnectRxReason) {
        s << " rx=" << o.disconnectRxId.firstId << ':' << o.disconnectRxId.secondId << '/'
          << (o.disconnectRxReason ? o.disconnectRxReason : "(none)");
    }
    if (o.disconnectSxId.firstId || o.disconnectSxId.secondId || o.disconnectSxReason) {
        s << " sx=" << o.disconnectSxId.firstId << ':' << o.disconnectSxId.secondId << '/'
          << (o.disconnectSxReason ? o.disconnectSxReason : "(none)");
    }
    if (o.generateKeyFile) s << " generateKey=" << o.generateKeyFile;
    if (o.keyComment) s << " comment=" << o.keyComment;
    if (o.fingerprintFile) s << " fingerprint=" << o.fingerprintFile;
    flag("scanKey", o.scanKey);
    std::string text = s.str();
    return text.empty() ? text : text.substr(1);
}

// One row of the table: the arguments without the program name, the expected outcome and the
// expected record. The record is compared for rejected lines too, which pins down how far the scan
// got.
struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    const char* record;  // describe() of the record afterwards
};

// Names the case by its command line in test listings.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "probectl";
    // Brackets keep empty arguments and arguments with spaces apart: {"-o", "", "-N"} prints as
    // "probectl [-o] [] [-N]". GoogleTest finds PrintTo through the argument's type, so it has to
    // stay in the namespace of Case.
    for (const auto& a : c.args) *os << " [" << a << "]";
}

constexpr auto kA = ParseOutcome::kAccepted;
constexpr auto kR = ParseOutcome::kRejected;

// Follows the order in which describe() prints, not that of the command line. -a does not cover
// deep ping or the -I categories, so neither appears here.
const char* const kAll =
    "optionsOK doGetName doGetType doGetUptime doGetVMemory doGetPMemory doGetPhysicalId "
    "doGetLogicalId doGetLogLevel doGetComponentVersion doGetProductVersion doGetBuildNumber "
    "doGetBuildPlatform doGetPID doGetHostname doGetUsername doGetCurrentDirectory doGetPort "
    "doGetConnections";

const Case kCases[] = {
    // Nothing to do.
    {{}, kR, ""},
    {{"-n", "h", "-p", "5"}, kR, "host=h port=5"},
    {{"-v", "-u", "-o", "f"}, kR, "file=f convert verbose"},
    {{"-n", "h", "-p", "5", "-N"}, kA, "host=h port=5 optionsOK doGetName"},
    {{"-w"}, kA, "waitForUp optionsOK"},
    {{"--pingWhileUp"}, kA, "pingWhileUp optionsOK"},
    {{"--reopenLog"}, kA, "optionsOK doReopenLog"},
    {{"--setRevocationList", "lists"}, kA, "optionsOK setRevocationList=lists"},
    {{"--getRevocationLists"}, kA, "optionsOK doGetRevocationLists"},
    // The last file given is the one pushed.
    {{"--setRevocationList", "a", "--setRevocationList", "b"}, kA, "optionsOK setRevocationList=b"},
    // --generate-key is a run of its own: it makes a key pair and contacts no component.
    {{"--generate-key", "id"}, kA, "optionsOK generateKey=id"},
    {{"--comment", "a b", "--generate-key", "id"}, kA, "optionsOK generateKey=id comment=a b"},
    {{"-v", "--generate-key", "id"}, kA, "verbose optionsOK generateKey=id"},
    {{"--generate-key", "id", "-N"}, kR, "optionsOK doGetName generateKey=id"},
    {{"--comment", "c"}, kR, "optionsOK comment=c"},
    // --fingerprint and --scan-key are runs of their own too; --accept-new shapes a run on a
    // component and asks for nothing itself.
    {{"--fingerprint", "id.pub"}, kA, "optionsOK fingerprint=id.pub"},
    {{"--fingerprint", "id", "-d"}, kR, "optionsOK doDeepPing fingerprint=id"},
    {{"-n", "h", "-p", "9", "--scan-key"}, kA, "host=h port=9 optionsOK scanKey"},
    {{"--timeout", "2", "--scan-key"}, kA, "timeout=2000 optionsOK scanKey"},
    {{"--scan-key", "-N"}, kR, "optionsOK doGetName scanKey"},
    {{"--scan-key", "--fingerprint", "id"}, kR, "optionsOK fingerprint=id scanKey"},
    {{"--accept-new"}, kR, "acceptNew"},
    {{"--accept-new", "-N"}, kA, "acceptNew optionsOK doGetName"},
    {{"--accept-new", "--scan-key"}, kR, "acceptNew optionsOK scanKey"},
    // --json shapes the output and asks for nothing itself.
    {{"--json"}, kR, "json"},
    {{"--json", "-N"}, kA, "json optionsOK doGetName"},
    // So does --metrics; the two replace the same lines and exclude each other.
    {{"--metrics"}, kR, "metrics"},
    {{"--metrics", "-d"}, kA, "metrics optionsOK doDeepPing"},
    {{"--metrics", "--json", "-N"}, kR, "json metrics optionsOK doGetName"},
    // Every flag, short and long, and -a.
    {{"-N", "-T", "-M", "-Vm", "-Pm", "-Y", "-L", "-O", "-C", "-R", "-B", "-F", "-P", "-H", "-U",
      "-D", "-E", "-c"},
     kA,
     kAll},
    {{"--getname", "--gettype", "--getuptime", "--getvmemory", "--getpmemory", "--getphysical",
      "--getlogical", "--getloglevel", "--getversion", "--getproduct", "--getbuild",
      "--getplatform", "--getpid", "--gethostname", "--getusername", "--getdirectory", "--getport",
      "--getconnections"},
     kA,
     kAll},
    {{"-a"}, kA, kAll},
    {{"--getall"}, kA, kAll},
    {{"--verbose", "--utf8", "--wait", "--deepping", "-d"},
     kA,
     "convert verbose waitForUp optionsOK doDeepPing"},
    // Values: long forms take the next argument, prefix short forms the rest of theirs.
    {{"--hostname", "h", "--port", "7", "--output", "f", "--waitFor", "3", "--getinfo", "c",
      "--shutdown", "why", "--setloglevel", "debug", "--setLogFile", "p"},
     kA,
     "host=h port=7 file=f waitForUp waitForSeconds=3 optionsOK logLevel=2 info=c setLogFile=p "
     "shutdown=why"},
    {{"-nhost", "-p123", "-ofile", "-W30", "-Ifoo", "-sbye", "-lDEBUG"},
     kA,
     "host=host port=123 file=file waitForUp waitForSeconds=30 optionsOK logLevel=2 info=foo "
     "shutdown=bye"},
    {{"-xr1:2", "why", "-xs", "3/4", "because"}, kA, "optionsOK rx=1:2/why sx=3:4/because"},
    {{"--disconnectreceiver", "5", "r", "--disconnectsender", "6:7:8", "s"},
     kA,
     "optionsOK rx=5:5/r sx=6:7/s"},
    // ID tuples: the whole unsigned range; what is no number is refused before it is stored.
    {{"-xr", "-1:18446744073709551615", "why"},
     kA,
     "optionsOK rx=18446744073709551615:18446744073709551615/why"},
    {{"-xr", "5-5", "why"}, kR, "optionsOK"},
    {{"-xs5:x", "why"}, kR, "optionsOK"},
    // The whole run's time limit, in seconds with a fraction, kept in milliseconds.
    {{"--timeout", "2.5", "-N"}, kA, "timeout=2500 optionsOK doGetName"},
    {{"--timeout", ".25", "--timeout", "7", "-N"}, kA, "timeout=7000 optionsOK doGetName"},
    {{"--timeout", "0.0001", "-N"}, kA, "timeout=1 optionsOK doGetName"},
    {{"--timeout", "3"}, kR, "timeout=3000"},
    {{"--timeout", "0", "-N"}, kR, ""},
    {{"--timeout", "1s", "-N"}, kR, ""},
    {{"--timeout", "-N"}, kR, ""},
    // A value is taken whatever it looks like.
    {{"-n", "-N", "-T"}, kA, "host=-N optionsOK doGetType"},
    {{"-o", "", "-N"}, kA, "file= optionsOK doGetName"},
    {{"-s", "", "-xr", "1:2", "-"}, kA, "optionsOK shutdown= rx=1:2/-"},
    // Repeats: flags stay set, single values keep the last, -I adds, -r replaces.
    {{"-n", "a", "-n", "b", "-N", "-N", "-p", "9", "-p", "8"},
     kA,
     "host=b port=8 optionsOK doGetName"},
    {{"-I", "", "-N"}, kA, "optionsOK doGetName info=categories"},
    {{"-Ia", "-I", "b"}, kA, "optionsOK info=a,b"},
    {{"-r", "t1", "x", "-r", "t2"}, kA, "optionsOK request=t2[]"},
    // The request collection.
    {{"-r", "ping", "a", "b", "-N"}, kA, "optionsOK doGetName request=ping[a,b]"},
    {{"-r", "t", "--", "-x"}, kA, "optionsOK request=t[-x]"},
    {{"-r", "--", "-x"}, kA, "optionsOK request=-x[]"},
    {{"-r", "t", "a", "--", "b", "-c", "--"}, kA, "optionsOK request=t[a,b,-c]"},
    {{"--dorequest", "", "x"}, kA, "optionsOK request=[x]"},
    {{"-r", "-N"}, kR, "optionsOK"},
    {{"-r"}, kR, "optionsOK"},
    {{"-r", "--"}, kR, "optionsOK"},
    {{"-rt"}, kR, ""},
    // Ports and waits: 0 is refused while scanning, the range afterwards.
    {{"-p", "12abc", "-N"}, kA, "port=12 optionsOK doGetName"},
    {{"-p", " +65535", "-N"}, kA, "port=65535 optionsOK doGetName"},
    {{"-p", "0", "-N"}, kR, "port=0"},
    {{"-p", "abc", "-N"}, kR, "port=0"},
    {{"-p", "65536", "-N"}, kR, "port=65536 optionsOK doGetName"},
    {{"-p", "-5", "-N"}, kR, "port=-5 optionsOK doGetName"},
    {{"-p", "99999999999", "-N"}, kR, "port=2147483647 optionsOK doGetName"},
    {{"-W", "0", "-N"}, kR, "optionsOK"},
    {{"-Wx"}, kR, "optionsOK"},
    {{"-W", "-5", "-N"}, kR, "waitForUp waitForSeconds=-5 optionsOK doGetName"},
    {{"-W", "99999999999"}, kA, "waitForUp waitForSeconds=2147483647 optionsOK"},
    // Log levels in any case; an unknown one is refused.
    {{"-l", "trace"}, kA, "optionsOK logLevel=1"},
    {{"-lOff"}, kA, "optionsOK logLevel=8"},
    {{"-l", "LOUD", "-N"}, kR, "optionsOK logLevel=0"},
    // Prefixes win in table order.
    {{"-output.txt", "-N"}, kA, "file=utput.txt optionsOK doGetName"},
    {{"-setLogFile", "x"}, kR, "optionsOK shutdown=etLogFile"},
    {{"-pingWhileUp", "-N"}, kR, "port=0"},
    // Missing values.
    {{"-N", "-n"}, kR, "optionsOK doGetName"},
    {{"-N", "--output"}, kR, "optionsOK doGetName"},
    {{"-s"}, kR, "optionsOK"},
    {{"-xr", "5:7"}, kR, "optionsOK rx=5:7/(none)"},
    {{"--setLogFile"}, kR, "optionsOK"},
    {{"--setRevocationList"}, kR, "optionsOK"},
    // Unknown arguments, exact and case-sensitive comparison.
    {{"-N", "--"}, kR, "optionsOK doGetName"},
    {{"-N", "name"}, kR, "optionsOK doGetName"},
    {{"-N", "--getname=1"}, kR, "optionsOK doGetName"},
    {{"-Z"}, kR, ""},
    {{"-NT"}, kR, ""},
    {{"-P", "-Pm", "-Vm"}, kA, "optionsOK doGetVMemory doGetPMemory doGetPID"},
    // -V and -h stop the scan where they stand.
    {{"-V", "bogus"}, ParseOutcome::kVersion, ""},
    {{"-N", "--version"}, ParseOutcome::kVersion, "optionsOK doGetName"},
    {{"bogus", "-V"}, kR, ""},
    {{"-p", "70000", "-h", "bogus"}, ParseOutcome::kHelp, "port=70000"},
    {{"--help"}, ParseOutcome::kHelp, ""},
};

// Needs no set-up of its own, since parse() starts from a reset record.
class ParserTable : public testing::TestWithParam<Case> {};

// Runs once per row of kCases. The command line is added to both messages, as the test name
// carries only the row's index.
TEST_P(ParserTable, FillsTheRecordOrRejects) {
    const Case& c = GetParam();
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    // Has to stand before the next check, which reads the global record that this call fills. Both
    // are EXPECT, so a wrong outcome does not keep the record from being compared.
    EXPECT_EQ(parse(c.args), c.outcome) << line;
    EXPECT_EQ(describe(options), c.record) << line;
}

// The generated tests are numbered by position in kCases, so a row inserted in the middle
// renumbers those after it; a filter on a single number then picks another row.
INSTANTIATE_TEST_SUITE_P(CommandLines, ParserTable, testing::ValuesIn(kCases));

// The line naming what was wrong, written before "Failed to parse arguments.".
TEST(Parser, NamesTheArgumentAndTheProblem) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "no action given (for example -N, -a or -d; -h lists them all)"},
        {{"-n", "h", "-p", "5"}, "no action given (for example -N, -a or -d; -h lists them all)"},
        {{"--getnme"}, "unknown option '--getnme'"},
        {{"-N", "--"}, "unknown option '--'"},
        {{"-N", "name"}, "unexpected argument 'name'"},
        {{"-p", "70000", "-N"}, "port 70000 is out of range 1-65535"},
        {{"-p99999999999", "-N"}, "port 99999999999 is out of range 1-65535"},
        {{"-p", "-5", "-N"}, "port -5 is out of range 1-65535"},
        {{"-p", "0", "-N"}, "port 0 is out of range 1-65535"},
        {{"-p", "abc", "-N"}, "port 'abc' is not a number"},
        {{"-W", "0", "-N"}, "wait time 0 is not a positive number of seconds"},
        {{"-W", "-5", "-N"}, "wait time -5 is not a positive number of seconds"},
        {{"-Wx"}, "wait time 'x' is not a number"},
        {{"-l", "VERBOSE"},
         "unknown log level 'VERBOSE' (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, CRIT or OFF)"},
        {{"-N", "-n"}, "option '-n' needs a value"},
        {{"-N", "--output"}, "option '--output' needs a value"},
        {{"-N", "--timeout"}, "option '--timeout' needs a value"},
        {{"-xr"}, "option '-xr' needs an ID tuple and a reason"},
        {{"-xr", "5:7"}, "option '-xr' needs a reason after the ID tuple"},
        {{"--disconnectsender", "5-5", "why"}, "ID tuple '5-5': '5-5' is not a number"},
        {{"-xrabc", "why"}, "ID tuple 'abc': 'abc' is not a number"},
        {{"-xr", "5:x", "why"}, "ID tuple '5:x': 'x' is not a number"},
        {{"-r", "-N"}, "option '-r' needs a request type"},
        {{"--timeout", "soon", "-N"}, "timeout 'soon' is not a number of seconds"},
        {{"--timeout", "0.000", "-N"}, "timeout 0.000 is not more than 0 seconds"},
        {{"--json", "--metrics", "-N"},
         "--json and --metrics cannot be given together: each replaces the results"},
        {{"--generate-key", "id", "-w"},
         "--generate-key makes a key pair and contacts no component: give no action with it"},
        {{"--generate-key", ""}, "--generate-key needs a file name"},
        {{"--generate-key"}, "option '--generate-key' needs a value"},
        {{"-N", "--comment", "c"}, "--comment only goes with --generate-key"},
        {{"--fingerprint", "id", "-N"},
         "--fingerprint shows a key file's fingerprint and contacts no component: give no action "
         "with it"},
        {{"--fingerprint", ""}, "--fingerprint needs a file name"},
        {{"--fingerprint"}, "option '--fingerprint' needs a value"},
        {{"--scan-key", "-a"},
         "--scan-key only asks the component for its key: give no action with it"},
        {{"--generate-key", "id", "--scan-key"},
         "--generate-key and --scan-key cannot be given together"},
        {{"--fingerprint", "a", "--generate-key", "b"},
         "--generate-key and --fingerprint cannot be given together"},
        {{"--accept-new", "--fingerprint", "id"},
         "--accept-new goes with actions on a component, not with --fingerprint"},
        {{"-N"}, ""},
    };
    for (const auto& c : cases) {
        parse(c.args);
        EXPECT_EQ(rejectionReason(), c.reason);
    }
}

// Sets flags, pointers, strings, both lists and an ID tuple first, so that the reset has a value
// of each kind to undo. The lists are looked at directly as well, because describe() shows
// requestArgs only when doDoRequest is set and would hide leftovers.
TEST(Parser, ResetRestoresTheDefaults) {
    parse({"-a", "-n", "h", "-r", "t", "x", "-I", "c", "-xs", "1:2", "why"});
    resetOptions();
    EXPECT_EQ(describe(options), "");
    EXPECT_TRUE(options.categories.empty());
    EXPECT_TRUE(options.requestArgs.empty());
}

// The usage text, word for word; the option descriptions start in column 46.
const std::string kUsage = std::string("\n") +
                           "Zelto probectl v" ZL_VERSION " (build " ZL_BUILD_ID
                           " on " ZL_BUILD_PLATFORM ")\n" +
                           R"(Copyright (C) 2026 Zelto.
All rights reserved.
Use of this program is subject to the terms of the Zelto product licence.

Usage: probectl [ options ] 

Where options include:
 -V | --version                              Print program version info
 -h | --help                                 Display this message
 -v | --verbose                              Be more verbose
 -u | --utf8                                 Write output in UTF8
 -o | --output <filename>                    Write output to file <filename>
 -n | --hostname <host>                      Connect to a component on <host>
 -p | --port <port>                          Component is listening on <port>
 -w | --wait                                 Wait forever for component to start
 -W | --waitFor <num>                        Wait <num> seconds for component to start
 -N | --getname                              Get the name of the component
 -T | --gettype                              Get the type of the component
 -M | --getuptime                            Get the uptime of the component (ms)
 -Vm| --getvmemory                           Get the virtual memory usage of the component (MB)
 -Pm| --getpmemory                           Get the physical memory usage of the component (MB)
 -Y | --getphysical                          Get the physical ID of the component
 -L | --getlogical                           Get the logical ID of the component
 -O | --getloglevel                          Get the log level of the component
 -C | --getversion                           Get the version of the component
 -R | --getproduct                           Get the product version of the component
 -B | --getbuild                             Get the build number of the component
 -F | --getplatform                          Get the build platform of the component
 -P | --getpid                               Get the process ID of the component
 -H | --gethostname                          Get the hostname of the component
 -U | --getusername                          Get the username of the component
 -D | --getdirectory                         Get the working (current) directory of the component
 -E | --getport                              Get the port of the component
 -c | --getconnections                       Get all the connections to the component
 -a | --getall                               Get all of the above values
 -xs| --disconnectsender <id:id> <reason>    Disconnect sender with id tuple <id:id>
 -xr| --disconnectreceiver <id:id> <reason>  Disconnect receiver with id tuple <id:id>
 -I | --getinfo <category>                   Get component-specific info for <category>
                                             Use empty string to get all available categories
                                             Multiple -I options may be specified
 -d | --deepping                             Deep-ping the component
 -l | --setloglevel <level>                  Set logging verbosity to <level>. Available levels
                                             are TRACE, DEBUG, INFO, WARN, ERROR, FATAL, CRIT and OFF
 -r | --dorequest <type> <arg>*              Send component-specific request
 -s | --shutdown <why>                       Shutdown the component with reason <why>
 --setLogFile <path>                         Set the log file of the component
 --setRevocationList <file>                  Hand the component the revocation lists in <file>
 --getRevocationLists                        Get the revocation lists the component holds
 --json                                      Write the results as one JSON object
 --metrics                                   Write the results as Prometheus metrics
                                             (the -o file is replaced atomically)
 --timeout <seconds>                         Give up the whole run after <seconds>
 --generate-key <file> [--comment <text>]    Make a key pair in <file> and <file>.pub
 --accept-new                                Record an unknown component's key on first use
 --scan-key                                  Print the component's known-components line
 --fingerprint <file>                        Print the fingerprint of a key file
 --remove-component <host:port>              Remove its lines from the known-components file

)";

// Follows the complete usage text when the port in the record is out of range.
const char kPortNote[] = "\nPort number must be between 1 and 65535\n\n";

TEST(Usage, TextAndPortNote) {
    struct {
        std::vector<std::string> args;
        bool portNote;
    } cases[] = {
        {{"-N"}, false},
        {{"-p", "1", "-N"}, false},
        {{"-p", "65535", "-N"}, false},
        {{"-p", "65536", "-N"}, true},
        {{"-p", "-1", "-N"}, true},
        {{"-p", "0"}, true},
        {{"-p", "abc"}, true},
    };
    for (const auto& c : cases) {
        parse(c.args);
        std::ostringstream text;
        writeUsage(text);
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        EXPECT_EQ(text.str(), kUsage + (c.portNote ? kPortNote : "")) << line;
    }
}

}  // namespace
