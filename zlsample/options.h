// The sample component's command line.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "component_log_level.h"
#include "zlwire/messages.h"

namespace zlsample {

struct Options {
    uint16_t port = com::zelto::management::kDefaultPort;
    std::string address = "127.0.0.1";
    std::string name = "zlsample";
    std::string type = "sample";
    uint64_t physicalId = 0;
    uint64_t logicalId = 0;
    std::string componentVersion;  // empty: the build's
    std::string productVersion;
    std::string buildNumber;
    std::string buildPlatform;
    std::string configFile;
    std::string logDir = ".";
    std::string logFile = "zlsample.log";
    com::zelto::generic_component::GenericComponentLogLevel logLevel =
        com::zelto::generic_component::LOG_LEVEL_INFO;
    std::string keyFile;          // the component's private key file
    std::string clientsFile;      // the management clients it accepts, with their roles
    std::string certificateFile;  // its own certificate, signed by an authority
    std::string revocationFile;   // the authorities' revocation lists
    // Fault injection for tests of clients.
    std::map<std::string, std::string> fail;  // operation -> error text
    bool deepPingFalse = false;
    uint32_t delayMs = 0;
    std::set<std::string> closeMidAnswer;
    bool help = false;
};

// Throws std::invalid_argument with a message naming the offending option.
Options parseOptions(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace zlsample
