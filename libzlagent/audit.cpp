/*
 * Words audit lines and limits how many refused handshakes are told. auditOperation puts
 * auditClient's text, the operation and its outcome together and passes the whole through
 * auditSafe. RefusalLog::take works apart from them, keeps its own state between calls and returns
 * the caller's line unescaped.
 */
#include "audit.h"

#include "libzlagent/certificate_check.h"
#include "zlcommon/control_escape.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

std::string auditClient(const ClientIdentity& client, const std::string& peer, bool withRole) {
    if (!client.keyed) return "client without a key (admin) from " + peer;
    std::string text = "client \"" + client.name + "\" " + client.fingerprint;
    std::string certificate;
    if (client.certified) {
        certificate = "certificate " + std::to_string(client.serial) + " of authority \"" +
                      client.authorityName + "\"";
    }
    if (withRole) {
        text += std::string(" (") + roleName(client.role);
        if (client.certified) text += ", " + certificate;
        text += ")";
    } else if (client.certified) {
        text += " (" + certificate + ")";
    }
    return text + " from " + peer;
}

std::string auditOperation(const ClientIdentity& client, const std::string& peer,
                           const Request& request, const std::string& outcome) {
    // Bytes that are not UTF-8 are shown as U+FFFD rather than failing the line.
    const std::string args =
        request.op == op::kSetRevocationList ? revocationListArgs(request.args)
        : request.args.is_null()
            ? std::string("{}")
            : request.args.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Escaping comes last so that it also covers the name, operation and outcome; JSON has already
    // turned a line feed inside the arguments into \n.
    return auditSafe("audit: " + auditClient(client, peer) + ": " + operationLabel(request) + " " +
                     args + ": " + outcome);
}

std::string auditSafe(const std::string& line) {
    return zl::escapeControls(line);
}

// Times are queued in call order, so checking the front is enough while `now` never goes back. A
// line told at 0 s leaves at exactly 60 s.
std::vector<std::string> RefusalLog::take(const std::string& line, Clock::time_point now) {
    while (!told_.empty() && now - told_.front() >= kWindow) told_.pop_front();
    std::vector<std::string> lines;
    if (told_.size() >= kMaxLines) {
        // The old count is zero just for the first one left out, whose time starts the reported
        // span. Suppressed refusals are not queued, so a lasting flood cannot prolong the silence.
        if (suppressed_++ == 0) firstSuppressed_ = now;
        return lines;
    }
    if (suppressed_ > 0) {
        // Whole seconds, rounded up: "the last 0 s" would read as none.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - firstSuppressed_).count();
        // 58800 ms gives 59 s, and 0 ms gives 1 s.
        lines.push_back("audit: " + std::to_string(suppressed_) +
                        " refused handshakes not logged in the last " +
                        std::to_string(ms <= 1000 ? 1 : (ms + 999) / 1000) + " s");
        suppressed_ = 0;
    }
    lines.push_back(line);
    // The summary takes no place in the window, even when two lines are returned.
    told_.push_back(now);
    return lines;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
