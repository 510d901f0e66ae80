#include "usage.h"

#include <cstring>
#include <iostream>

#include "build_info.h"
#include "probectl/options.h"

// Adjacent literals are concatenated, so each ZL_ macro used here must itself expand to a string
// literal; a bare number would not compile. The leading space separates the suffix from the
// program name put before it.
#define ZL_BUILD_SUFFIX " v" ZL_VERSION " (build " ZL_BUILD_ID " on " ZL_BUILD_PLATFORM ")"

// A const array at namespace scope has internal linkage by default; the extern declaration in
// usage.h, seen first, is what lets other files link to this one.
const char kStartBanner[] = "Zelto " ZL_VERSION " (build " ZL_BUILD_ID " on " ZL_BUILD_PLATFORM ")";

namespace {

constexpr char kVersionLine[] = "probectl" ZL_BUILD_SUFFIX;
// Must exceed the longest option text, now the 43 characters of --disconnectreceiver's row, or
// that row's description would follow it without a gap.
constexpr size_t kLeftColumn = 45;

struct UsageLine {
    const char* option;  // "" on a continuation line
    const char* description;
};

constexpr UsageLine kUsageLines[] = {
    {" -V | --version", "Print program version info"},
    {" -h | --help", "Display this message"},
    {" -v | --verbose", "Be more verbose"},
    {" -u | --utf8", "Write output in UTF8"},
    {" -o | --output <filename>", "Write output to file <filename>"},
    {" -n | --hostname <host>", "Connect to a component on <host>"},
    {" -p | --port <port>", "Component is listening on <port>"},
    {" -w | --wait", "Wait forever for component to start"},
    {" -W | --waitFor <num>", "Wait <num> seconds for component to start"},
    {" -N | --getname", "Get the name of the component"},
    {" -T | --gettype", "Get the type of the component"},
    {" -M | --getuptime", "Get the uptime of the component (ms)"},
    {" -Vm| --getvmemory", "Get the virtual memory usage of the component (MB)"},
    {" -Pm| --getpmemory", "Get the physical memory usage of the component (MB)"},
    {" -Y | --getphysical", "Get the physical ID of the component"},
    {" -L | --getlogical", "Get the logical ID of the component"},
    {" -O | --getloglevel", "Get the log level of the component"},
    {" -C | --getversion", "Get the version of the component"},
    {" -R | --getproduct", "Get the product version of the component"},
    {" -B | --getbuild", "Get the build number of the component"},
    {" -F | --getplatform", "Get the build platform of the component"},
    {" -P | --getpid", "Get the process ID of the component"},
    {" -H | --gethostname", "Get the hostname of the component"},
    {" -U | --getusername", "Get the username of the component"},
    {" -D | --getdirectory", "Get the working (current) directory of the component"},
    {" -E | --getport", "Get the port of the component"},
    {" -c | --getconnections", "Get all the connections to the component"},
    {" -a | --getall", "Get all of the above values"},
    {" -xs| --disconnectsender <id:id> <reason>", "Disconnect sender with id tuple <id:id>"},
    {" -xr| --disconnectreceiver <id:id> <reason>", "Disconnect receiver with id tuple <id:id>"},
    {" -I | --getinfo <category>", "Get component-specific info for <category>"},
    {"", "Use empty string to get all available categories"},
    {"", "Multiple -I options may be specified"},
    {" -d | --deepping", "Deep-ping the component"},
    {" -l | --setloglevel <level>", "Set logging verbosity to <level>. Available levels"},
    {"", "are TRACE, DEBUG, INFO, WARN, ERROR, FATAL, CRIT and OFF"},
    {" -r | --dorequest <type> <arg>*", "Send component-specific request"},
    {" -s | --shutdown <why>", "Shutdown the component with reason <why>"},
    {" --setLogFile <path>", "Set the log file of the component"},
    {" --setRevocationList <file>", "Hand the component the revocation lists in <file>"},
    {" --getRevocationLists", "Get the revocation lists the component holds"},
    {" --json", "Write the results as one JSON object"},
    {" --metrics", "Write the results as Prometheus metrics"},
    {"", "(the -o file is replaced atomically)"},
    {" --timeout <seconds>", "Give up the whole run after <seconds>"},
    {" --generate-key <file> [--comment <text>]", "Make a key pair in <file> and <file>.pub"},
    {" --accept-new", "Record an unknown component's key on first use"},
    {" --scan-key", "Print the component's known-components line"},
    {" --fingerprint <file>", "Print the fingerprint of a key file"},
    {" --remove-component <host:port>", "Remove its lines from the known-components file"},
};

constexpr const char* kCopyright[] = {
    "Copyright (C) 2026 Zelto.",
    "All rights reserved.",
    "Use of this program is subject to the terms of the Zelto product licence.",
};

}  // namespace

void printVersion() {
    std::cerr << kVersionLine << std::endl;
}

void writeUsage(std::ostream& stream) {
    stream << std::endl;
    stream << "Zelto " << kVersionLine << std::endl;
    for (const char* line : kCopyright) stream << line << std::endl;
    stream << std::endl;
    stream << "Usage: probectl [ options ] " << std::endl;
    stream << std::endl;
    stream << "Where options include:" << std::endl;
    for (const UsageLine& line : kUsageLines) {
        stream << line.option;
        // Pads without ever cutting: " -h | --help" has 12 characters and gets 33 spaces, a
        // continuation row gets all 45, and a text of 45 or more gets none.
        for (size_t n = std::strlen(line.option); n < kLeftColumn; ++n) stream << ' ';
        stream << line.description << std::endl;
    }
    stream << std::endl;
    // Both ends are valid ports: 1 and 65535 print no note, 0 and 65536 do.
    if (options.port < 1 || options.port > 65535) {
        stream << std::endl;
        stream << "Port number must be between 1 and 65535" << std::endl;
        stream << std::endl;
    }
}

void printUsage() {
    writeUsage(std::cerr);
}
