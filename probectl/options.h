// The command line of probectl: the option record that the rest of the tool reads, and the
// parser that fills it from the UTF-8 argument vector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component_id_tuple.h"
#include "zlwire/messages.h"

// Written by the parser, only read afterwards. The const char* fields point into the argument
// vector, which lives until the process ends.
struct OptionRecord {
    // How to reach the component and where the results go.
    const char* host = "localhost";
    int port = com::zelto::management::kDefaultPort;
    const char* fileoutName = "";
    bool tofile = false;
    bool convert = false;  // -u: write UTF-8 bytes unchanged instead of the locale's encoding
    bool verbose = false;
    bool json = false;  // --json: the results as one JSON object instead of lines
    // --metrics: the results in the Prometheus text exposition format instead of lines
    bool metrics = false;
    bool waitForUp = false;
    int waitForSeconds = 0;
    bool pingWhileUp = false;
    // --timeout: the whole run's time limit in milliseconds; 0: none.
    int64_t timeoutMs = 0;
    // --generate-key: make a key pair in this file and its .pub instead of contacting a
    // component; --comment: the public key's comment (null: user@host).
    const char* generateKeyFile = nullptr;
    const char* keyComment = nullptr;
    // --fingerprint: show the fingerprint and public key line of this key file instead of
    // contacting a component.
    const char* fingerprintFile = nullptr;
    // --scan-key: ask the component for its public key (no key needed) and print its
    // known-components line instead of any action.
    bool scanKey = false;
    // --remove-component HOST:PORT: remove every line of that address from the known-components
    // file instead of contacting a component.
    const char* removeComponent = nullptr;
    // --accept-new: record an unknown component's key in the known-components file on first
    // use instead of refusing it.
    bool acceptNew = false;
    // Set by every option that asks for something to be done; without one the line is refused.
    bool optionsOK = false;

    // The actions.
    bool doDeepPing = false;
    bool doSetLogLevel = false;
    int logLevel = 0;  // a GenericComponentLogLevel; 0: none
    bool doGetName = false;
    bool doGetType = false;
    bool doGetUptime = false;
    bool doGetVMemory = false;
    bool doGetPMemory = false;
    bool doGetPhysicalId = false;
    bool doGetLogicalId = false;
    bool doGetLogLevel = false;
    bool doGetComponentVersion = false;
    bool doGetProductVersion = false;
    bool doGetBuildNumber = false;
    bool doGetBuildPlatform = false;
    bool doGetPID = false;
    bool doGetHostname = false;
    bool doGetUsername = false;
    bool doGetCurrentDirectory = false;
    bool doGetPort = false;
    bool doGetConnections = false;
    bool doGetInfo = false;
    std::vector<const char*> categories;  // in command-line order
    bool doSetLogFile = false;
    const char* setLogFile = nullptr;
    bool doReopenLog = false;
    // --setRevocationList: the revocation file whose lists are handed to the component.
    bool doSetRevocationList = false;
    const char* revocationListFile = nullptr;
    bool doGetRevocationLists = false;
    bool doDoRequest = false;
    std::string requestType;
    std::vector<std::string> requestArgs;
    bool doShutdown = false;
    const char* shutdownReason = nullptr;
    // A disconnect is asked for when both ids are non-zero and the reason is set.
    com::zelto::message::ComponentIDTuple disconnectRxId;
    const char* disconnectRxReason = nullptr;
    com::zelto::message::ComponentIDTuple disconnectSxId;
    const char* disconnectSxReason = nullptr;
};

extern OptionRecord options;

// Back to the defaults, so that the parser can run again in one process (tests, fuzzing).
void resetOptions();

enum class ParseOutcome {
    kAccepted,
    kRejected,
    kVersion,  // -V seen: nothing after it was examined
    kHelp,     // -h seen: nothing after it was examined
};

// Fills `options` from argv[1..argc-1] and applies the checks; prints nothing and never ends
// the process.
ParseOutcome scanArguments(int argc, char** argv);

// Why the last scanArguments rejected the command line, in one line naming the argument and the
// problem ("unknown option '--getnme'"); empty after an accepted line.
const std::string& rejectionReason();

// scanArguments for the tool: -V prints the version banner and -h the usage text, both on
// standard error, and end the process with status 0. True when the line is accepted.
bool parseArguments(int argc, char** argv);
