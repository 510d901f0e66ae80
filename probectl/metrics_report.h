// The metrics reporter: the results of a run in the Prometheus text exposition format, for
// node_exporter's textfile collector. Every sample carries the target's labels, host and port,
// and nothing else that could change between runs, so that a series stays one series whether
// the component answers or not; its physical and logical ID are labels of the info metric, with
// its texts. Values are the component's raw values in base units (seconds, bytes).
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
    // Milliseconds since the epoch by the wall clock.
    using WallClock = int64_t (*)();
    static int64_t systemWallClock();

    // The probe's clock starts here; host and port are the target's labels. `wallClock` dates
    // the answers, for the component's start time.
    MetricsReport(std::string host, int port, WallClock wallClock = &systemWallClock);

    // Takes the values out of the results. Being called at all means that the component
    // answered: zelto_component_up is 1 from then on, 0 otherwise. The wall clock read here,
    // less the component's uptime, is its start time: late by no more than the probe's
    // duration, since the uptime was measured within the probe.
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
    WallClock wallClock_;
    int64_t answeredAtMs_ = 0;
    bool answered_ = false;
    uint32_t failedActions_ = 0;
    std::optional<bool> deepPing_;
    std::optional<uint64_t> uptimeMs_;
    std::optional<double> virtualMb_;
    std::optional<double> residentMb_;
    std::optional<int> logLevel_;
    std::optional<std::pair<int, int>> connections_;  // senders, receivers
    // The info metric's labels (the IDs and the texts), in the order they came in.
    std::vector<std::pair<const char*, std::string>> info_;
};

// A label value as the exposition format wants it: backslash, double quote and line feed
// escaped, and bytes that are no UTF-8 replaced by U+FFFD, so that no text a component sends can
// end the value, the sample or the line.
std::string escapeLabelValue(const std::string& value);
