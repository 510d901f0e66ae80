// The metrics reporter: the results of a run in the Prometheus text exposition format, for
// node_exporter's textfile collector. Every sample carries the target's labels (host, port, and
// once answered its physical and logical ID); values are the component's raw values in base
// units (seconds, bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "actions.h"

class MetricsReport {
  public:
    // The probe's clock starts here; host and port are the target's labels.
    MetricsReport(std::string host, int port);

    // Takes the values out of the results. Being called at all means that the component
    // answered: zelto_component_up is 1 from then on, 0 otherwise.
    void addResults(const std::vector<ActionResult>& results);

    // The exposition text, with the probe's duration up to now. Only the families that have a
    // value are written, so a component that could not be reached has zelto_component_up 0 and
    // the probe's own metrics, and nothing else.
    std::string text() const;

  private:
    using Clock = std::chrono::steady_clock;
    void addValue(const Action& action, const ActionValue& value);

    Clock::time_point start_;
    std::string host_;
    int port_;
    bool answered_ = false;
    uint32_t failedActions_ = 0;
    std::optional<bool> deepPing_;
    std::optional<uint64_t> uptimeMs_;
    std::optional<double> virtualMb_;
    std::optional<double> residentMb_;
    std::optional<uint64_t> physicalId_;
    std::optional<uint64_t> logicalId_;
    std::optional<int> logLevel_;
    std::optional<std::pair<int, int>> connections_;  // senders, receivers
    // The info metric's labels, in the order they came in.
    std::vector<std::pair<const char*, std::string>> info_;
};

// A label value as the exposition format wants it: backslash, double quote and line feed
// escaped, and bytes that are no UTF-8 replaced by U+FFFD, so that no text a component sends can
// end the value, the sample or the line.
std::string escapeLabelValue(const std::string& value);
