/*
 * Turns the outcome of one probe into gauge metrics in the Prometheus text format. A report is
 * constructed before the probe connects, is fed by addResults when the component answers, and is
 * rendered by text(). Between those steps the values sit in optional members, so a metric whose
 * action was not asked for or failed is left out rather than shown as zero. A report that was
 * never given results still renders, with the up metric at 0 and the probe's duration.
 */
#include "metrics_report.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string_view>

using com::zelto::generic_component::GenericComponentConnections;
using com::zelto::generic_component::GenericComponentLogLevel;
using com::zelto::generic_component::logLevelToString;

namespace {

// The component reports memory in MB of 2^20 bytes.
constexpr double kBytesPerMb = 1024.0 * 1024.0;

// The levels a component can log at, in their order; one sample each.
constexpr int kLevels[] = {
    com::zelto::generic_component::LOG_LEVEL_TRACE, com::zelto::generic_component::LOG_LEVEL_DEBUG,
    com::zelto::generic_component::LOG_LEVEL_INFO,  com::zelto::generic_component::LOG_LEVEL_WARN,
    com::zelto::generic_component::LOG_LEVEL_ERROR, com::zelto::generic_component::LOG_LEVEL_FATAL,
    com::zelto::generic_component::LOG_LEVEL_CRIT,  com::zelto::generic_component::LOG_LEVEL_OFF,
};

// The info metric's label for each text the component reports about itself.
struct InfoLabel {
    // Compared with the action's key by content, so it must match the action table's spelling
    // exactly; a key with no match here or in addValue is silently dropped.
    const char* key;
    const char* label;
};
constexpr InfoLabel kInfoLabels[] = {
    {"name", "name"},
    {"type", "type"},
    {"componentVersion", "component_version"},
    {"productVersion", "product_version"},
    {"buildNumber", "build"},
    {"buildPlatform", "platform"},
};

// Compares the characters, since two equal literals may have different addresses.
bool is(const Action& action, const char* key) {
    return std::strcmp(action.key, key) == 0;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none.
size_t sequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t n = 0;
    // The default range for the second byte; four lead bytes narrow it below. Later bytes always
    // have the full range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        // Stray continuation bytes (80 to BF), C0 and C1, which could only start overlong forms,
        // and F5 upwards.
        return 0;
    }
    // A sequence cut off by the end of the text. This must come before the reads of the following
    // bytes.
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

// A double as the exposition format reads it back exactly: the shortest text that round-trips.
std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // to_chars writes no terminating null, so the string is built from the returned end pointer.
    // The shortest form of any double fits in 32 characters.
    const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
    return std::string(text, end);
}

// Milliseconds as seconds, exactly: no rounding through a double.
std::string seconds(uint64_t ms) {
    std::string text = std::to_string(ms / 1000);
    // The test for a nonzero rest also protects the trimming: it stops at a nonzero decimal, and
    // whole seconds such as "10" never lose their own zero.
    const uint64_t rest = ms % 1000;
    if (rest != 0) {
        // Room for the point, three digits and the terminating null.
        char fraction[5];
        std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(rest));
        text += fraction;
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

// Must be written once per metric name, ahead of all its samples. The help text goes out
// unescaped, so it may hold no backslash or line break.
void family(std::ostream& out, const char* name, const char* help) {
    out << "# HELP " << name << ' ' << help << '\n' << "# TYPE " << name << " gauge\n";
}

}  // namespace

std::string escapeLabelValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const size_t n = sequenceLength(value, i);
        if (n == 0) {
            // U+FFFD in UTF-8. Only one byte is skipped, so decoding resumes at the next one: E2
            // 82 followed by 'A' gives two replacement characters and then the 'A'.
            escaped += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const char c = value[i];
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            // Copies the whole sequence at once; the characters escaped above are all single
            // bytes, so they cannot occur inside a longer one.
            escaped.append(value, i, n);
        }
        i += n;
    }
    return escaped;
}

int64_t MetricsReport::systemWallClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The duration is counted from here, so construct the report before connecting.
MetricsReport::MetricsReport(std::string host, int port, WallClock wallClock)
    : start_(Clock::now()), host_(std::move(host)), port_(port), wallClock_(wallClock) {}

void MetricsReport::addResults(const std::vector<ActionResult>& results) {
    // Set even when the list is empty or every action failed: an answer of any kind counts as up.
    answered_ = true;
    // Read here rather than in text(), so that a delay before rendering does not shift the
    // computed start time.
    answeredAtMs_ = wallClock_();
    for (const ActionResult& result : results) {
        if (result.outcome == ActionResult::Outcome::kDone) {
            addValue(*result.call.action, result.value);
            continue;
        }
        ++failedActions_;
        // A deep ping that cannot be made says as much about health as a false one (both end
        // the run with status 3).
        if (is(*result.call.action, "deepPing")) deepPing_ = false;
    }
}

// The value must hold the type expected for the action's key, otherwise std::get throws
// std::bad_variant_access.
void MetricsReport::addValue(const Action& action, const ActionValue& value) {
    for (const InfoLabel& info : kInfoLabels) {
        if (is(action, info.key)) {
            // Appended in the order of the results, which becomes the order of the labels.
            info_.emplace_back(info.label, std::get<std::string>(value));
            return;
        }
    }
    if (is(action, "deepPing")) {
        deepPing_ = std::get<bool>(value);
    } else if (is(action, "uptimeMs")) {
        uptimeMs_ = std::get<uint64_t>(value);
    } else if (is(action, "virtualMemoryMb")) {
        virtualMb_ = std::get<double>(value);
    } else if (is(action, "physicalMemoryMb")) {
        residentMb_ = std::get<double>(value);
    } else if (is(action, "physicalId")) {
        info_.emplace_back("physical_id", std::to_string(std::get<uint64_t>(value)));
    } else if (is(action, "logicalId")) {
        info_.emplace_back("logical_id", std::to_string(std::get<uint64_t>(value)));
    } else if (is(action, "logLevel")) {
        logLevel_ = static_cast<int>(std::get<GenericComponentLogLevel>(value));
    } else if (is(action, "connections")) {
        // Only the two counts are kept, so the report does not depend on the connections object
        // after this call.
        const auto* all = std::get<const GenericComponentConnections*>(value);
        connections_ = std::make_pair(all->getNumSenders(), all->getNumReceivers());
    }
}

std::string MetricsReport::text() const {
    std::ostringstream target;
    // The host and port labels are built once and shared by every sample.
    target << "host=\"" << escapeLabelValue(host_) << "\",port=\"" << port_ << '"';
    const std::string labels = target.str();

    std::ostringstream out;
    const auto sample = [&](const char* name, const std::string& value,
                            const std::string& extra = std::string()) {
        // extra follows the shared labels directly, so it must be empty or start with a comma.
        out << name << '{' << labels << extra << "} " << value << '\n';
    };
    family(out, "zelto_component_up",
           "1 when the component answered the probe, 0 when it could not be reached.");
    sample("zelto_component_up", answered_ ? "1" : "0");
    // Tests whether there is a result at all; the health itself is the dereferenced value, so a
    // false ping still gets its sample.
    if (deepPing_) {
        family(out, "zelto_component_deep_ping_healthy",
               "1 when the component's deep ping found it healthy, 0 when it found a fault.");
        sample("zelto_component_deep_ping_healthy", *deepPing_ ? "1" : "0");
    }
    if (uptimeMs_) {
        family(out, "zelto_component_uptime_seconds", "Time since the component started.");
        sample("zelto_component_uptime_seconds", seconds(*uptimeMs_));
        // Left out when the clock says the component started before the epoch: an unset clock
        // or an uptime that is no uptime.
        if (answeredAtMs_ >= 0 && *uptimeMs_ <= static_cast<uint64_t>(answeredAtMs_)) {
            family(out, "zelto_component_start_time_seconds",
                   "When the component started, since the epoch: the probe's wall clock less the "
                   "component's uptime.");
            // The check above keeps this unsigned subtraction from wrapping. An answer at 5500 ms
            // with an uptime of 4000 ms gives "1.5".
            sample("zelto_component_start_time_seconds",
                   seconds(static_cast<uint64_t>(answeredAtMs_) - *uptimeMs_));
        }
    }
    if (residentMb_) {
        family(out, "zelto_component_resident_memory_bytes",
               "Resident memory of the component's process.");
        // For example, 1.5 MB is written as 1572864.
        sample("zelto_component_resident_memory_bytes", number(*residentMb_ * kBytesPerMb));
    }
    if (virtualMb_) {
        family(out, "zelto_component_virtual_memory_bytes",
               "Virtual memory of the component's process.");
        sample("zelto_component_virtual_memory_bytes", number(*virtualMb_ * kBytesPerMb));
    }
    if (connections_) {
        family(out, "zelto_component_senders", "Senders connected to the component.");
        sample("zelto_component_senders", std::to_string(connections_->first));
        family(out, "zelto_component_receivers", "Receivers connected to the component.");
        sample("zelto_component_receivers", std::to_string(connections_->second));
    }
    if (logLevel_) {
        family(out, "zelto_component_log_level",
               "1 for the level the component logs at, 0 for the other levels.");
        // Writing every level, not just the current one, makes the old level drop to 0 when it
        // changes. A level absent from the table leaves all samples at 0.
        for (int level : kLevels) {
            const char* name = logLevelToString(static_cast<GenericComponentLogLevel>(level));
            sample("zelto_component_log_level", level == *logLevel_ ? "1" : "0",
                   std::string(",level=\"") + name + '"');
        }
    }
    if (!info_.empty()) {
        // All texts and IDs go on one sample, each as a further label with its own leading comma.
        std::string extra;
        for (const auto& [label, value] : info_) {
            extra += std::string(",") + label + "=\"" + escapeLabelValue(value) + '"';
        }
        family(out, "zelto_component_info",
               "The component's IDs and the texts it reports about itself, as labels; always 1.");
        sample("zelto_component_info", "1", extra);
    }
    // Without an answer the count would be a misleading 0, so the metric is left out.
    if (answered_) {
        family(out, "zelto_probe_failed_actions",
               "Actions of the probe that the component answered with an error.");
        sample("zelto_probe_failed_actions", std::to_string(failedActions_));
    }
    // Measured at rendering, so it also covers whatever happened between the answer and this call.
    const std::chrono::duration<double> took = Clock::now() - start_;
    family(out, "zelto_probe_duration_seconds",
           "How long the probe took, connecting and waiting included.");
    sample("zelto_probe_duration_seconds", number(took.count()));
    return out.str();
}
