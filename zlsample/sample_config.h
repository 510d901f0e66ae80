// The sample component's description of its senders, receivers and info categories, read from
// the JSON file given with --config:
//   {"senders":[{"name":..,"fromHost":..,"fromPort":..,"firstId":..,"secondId":..}],
//    "receivers":[{..., "slow":false, "disconnectIfSlow":true, "listeningOn":["a","b"]}],
//    "info":{"<category>":{"key":"value", ...}}}
// Every part is optional. IDs are numbers or decimal strings (64-bit IDs do not fit a double).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "component_handler.h"

namespace zlsample {

struct InfoCategory {
    std::string name;
    com::zelto::agent::InfoEntries entries;
};

struct SampleConfig {
    com::zelto::agent::ConnectionList connections;
    std::vector<InfoCategory> info;  // in the file's order
};

// Throws std::runtime_error saying which entry and field is wrong.
SampleConfig parseSampleConfig(const std::string& text);
// Reads and parses the file; the error names the file.
SampleConfig loadSampleConfig(const std::string& path);

}  // namespace zlsample
