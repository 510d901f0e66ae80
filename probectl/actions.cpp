/*
 * Holds the table of actions, turns the options into calls and the calls into results. planActions
 * walks the table in order and adds calls for the rows whose asked() returns true; executeActions
 * then runs the get function of a call and records its value or its failure. The row functions
 * capture nothing: they read the global options and, for info and revocation lists, the
 * ActionCall. The options must therefore stay unchanged from planning until the results are
 * reported.
 */
#include "actions.h"

#include "probectl/options.h"
#include "revocation_lists.h"

using com::zelto::generic_component::GenericComponentLogLevel;
using com::zelto::generic_component::GenericComponentManagement;
using com::zelto::generic_component::GenericComponentManagementException;
using com::zelto::generic_component::logLevelToString;
using com::zelto::message::ComponentIDTuple;

namespace {

using M = GenericComponentManagement&;
using C = const ActionCall&;

// These statuses are just stored in the rows. executeActions records that a call failed and leaves
// the exit status alone.
constexpr int kActionFailed = 2;
constexpr int kDeepPingFailed = 3;

// Only a tuple with two non-zero ids and a reason asks for a disconnect.
bool disconnectAsked(const ComponentIDTuple& id, const char* reason) {
    // An id such as 12:0 does not count as asked for, nor does a null reason, while an empty
    // reason that is not null does.
    return id.firstId != 0 && id.secondId != 0 && reason != nullptr;
}

// `reason` must not be null, since streaming a null char pointer is undefined; disconnectAsked
// ensures this for the rows that get planned.
void writeDisconnectProgress(std::ostream& out, const ComponentIDTuple& id, const char* reason) {
    out << "Disconnecting id= " << id.firstId << ":" << id.secondId << ", reason=" << reason
        << std::endl;
}

// The condition of a row that one option flag decides.
template <bool OptionRecord::*Flag>
bool flagSet() {
    // The flag is a template argument, so each flag yields a plain function that fits the asked
    // pointer of Action. A lambda that captured the flag would not convert to it.
    return options.*Flag;
}

// A query: its label goes out before the call, its value after it on the same line.
template <bool OptionRecord::*Flag>
constexpr Action queryRow(const char* key, const char* progressLine, const char* label,
                          const char* failureLabel, ActionValue (*get)(M, C),
                          bool idValue = false) {
    // The values follow the field order of Action by position, so a field added or moved there
    // must be matched here and in the rows written out below. The two nullptr values stand for
    // writeProgress and side.
    return {key,           flagSet<Flag>, progressLine,        nullptr, label, failureLabel,
            kActionFailed, idValue,       ActionShape::kQuery, nullptr, get};
}

// The row order is the order of execution, and it matters where a change and a query meet: the log
// level is set before it is read, and revocation lists are handed over before they are listed.
// Wrapping a result in std::string or uint64_t picks the alternative of ActionValue explicitly.
const Action kActions[] = {
    {"deepPing", [] { return options.doDeepPing || options.pingWhileUp; },
     "Performing deep ping...", nullptr, "Deep ping:         ", "Deep ping: ", kDeepPingFailed,
     false, ActionShape::kDeepPing, nullptr, [](M m, C) -> ActionValue { return m.deepPing(); }},
    {"setLogLevel", flagSet<&OptionRecord::doSetLogLevel>, nullptr,
     [](std::ostream& out) {
         out << "Setting log level to "
             << logLevelToString(static_cast<GenericComponentLogLevel>(options.logLevel)) << "..."
             << std::endl;
     },
     nullptr, "Set log level: ", kActionFailed, false, ActionShape::kCommand, nullptr,
     [](M m, C) -> ActionValue {
         // The call yields no value, so {} returns std::monostate, the first alternative of
         // ActionValue. A failure shows only as an exception.
         m.setLogLevel(static_cast<GenericComponentLogLevel>(options.logLevel));
         return {};
     }},
    queryRow<&OptionRecord::doGetName>(
        "name", "Getting component name...", "Component name:    ", "Get component name: ",
        [](M m, C) -> ActionValue { return std::string(m.getName()); }),
    queryRow<&OptionRecord::doGetType>(
        "type", "Getting component type...", "Component type:    ", "Get component type: ",
        [](M m, C) -> ActionValue { return std::string(m.getType()); }),
    queryRow<&OptionRecord::doGetUptime>("uptimeMs", "Getting component uptime...",
                                         "Component uptime:    ", "Component get uptime: ",
                                         [](M m, C) -> ActionValue { return m.getUptime(); }),
    queryRow<&OptionRecord::doGetVMemory>(
        "virtualMemoryMb", "Getting component virtual memory...", "Component virtual memory:    ",
        "Component get virtual memory: ", [](M m, C) -> ActionValue { return m.getVMemory(); }),
    queryRow<&OptionRecord::doGetPMemory>(
        "physicalMemoryMb", "Getting component physical memory...",
        "Component physical memory:    ", "Component get physical memory: ",
        [](M m, C) -> ActionValue { return m.getPMemory(); }),
    queryRow<&OptionRecord::doGetPhysicalId>(
        "physicalId", "Getting physical ID...", "Physical ID:       ", "Get physical ID: ",
        [](M m, C) -> ActionValue { return m.getPhysicalId(); }, true),
    queryRow<&OptionRecord::doGetLogicalId>(
        "logicalId", "Getting logical ID...", "Logical ID:        ", "Get logical ID: ",
        [](M m, C) -> ActionValue { return m.getLogicalId(); }, true),
    queryRow<&OptionRecord::doGetLogLevel>("logLevel", "Getting log level...",
                                           "Log level:         ", "Get log level: ",
                                           [](M m, C) -> ActionValue { return m.getLogLevel(); }),
    queryRow<&OptionRecord::doGetComponentVersion>(
        "componentVersion", "Getting component version...",
        "Component version: ", "Get component version: ",
        [](M m, C) -> ActionValue { return std::string(m.getComponentVersion()); }),
    queryRow<&OptionRecord::doGetProductVersion>(
        "productVersion", "Getting product version...",
        "Product version:   ", "Get product version: ",
        [](M m, C) -> ActionValue { return std::string(m.getProductVersion()); }),
    queryRow<&OptionRecord::doGetBuildNumber>(
        "buildNumber", "Getting build number...", "Build number:      ", "Get build number: ",
        [](M m, C) -> ActionValue { return std::string(m.getBuildNumber()); }),
    queryRow<&OptionRecord::doGetBuildPlatform>(
        "buildPlatform", "Getting build platform...", "Build platform:    ", "Get build platform: ",
        [](M m, C) -> ActionValue { return std::string(m.getBuildPlatform()); }),
    queryRow<&OptionRecord::doGetPID>("pid", "Getting process ID...",
                                      "Process ID:        ", "Get process ID: ",
                                      [](M m, C) -> ActionValue { return uint64_t{m.getPID()}; }),
    queryRow<&OptionRecord::doGetHostname>("hostname", "Getting hostname...",
                                           "Hostname:          ", "Get remote hostname: ",
                                           [](M m, C) -> ActionValue { return m.getHostname(); }),
    queryRow<&OptionRecord::doGetUsername>(
        "username", "Getting username...", "Username:          ", "Get username: ",
        [](M m, C) -> ActionValue { return std::string(m.getUsername()); }),
    queryRow<&OptionRecord::doGetCurrentDirectory>(
        "workingDirectory", "Getting working directory...",
        "Working directory: ", "Get working directory: ",
        [](M m, C) -> ActionValue { return std::string(m.getCurrentDirectory()); }),
    queryRow<&OptionRecord::doGetPort>("port", "Getting remote port...",
                                       "Remote port:       ", "Get remote port: ",
                                       [](M m, C) -> ActionValue { return uint64_t{m.getPort()}; }),
    {"connections", flagSet<&OptionRecord::doGetConnections>, "Getting connections...", nullptr,
     nullptr, "Get connections: ", kActionFailed, false, ActionShape::kConnections, nullptr,
     [](M m, C) -> ActionValue {
         // The cast names the connections alternative of ActionValue exactly; a raw pointer can
         // also convert to bool.
         return static_cast<const com::zelto::generic_component::GenericComponentConnections*>(
             m.getConnections());
     }},
    {"disconnectReceiver",
     [] { return disconnectAsked(options.disconnectRxId, options.disconnectRxReason); }, nullptr,
     [](std::ostream& out) {
         writeDisconnectProgress(out, options.disconnectRxId, options.disconnectRxReason);
     },
     nullptr, "Disconnect receiver: ", kActionFailed, false, ActionShape::kDisconnect, " receiver",
     [](M m, C) -> ActionValue {
         return m.disconnectReceiver(options.disconnectRxId, options.disconnectRxReason);
     }},
    {"disconnectSender",
     [] { return disconnectAsked(options.disconnectSxId, options.disconnectSxReason); }, nullptr,
     [](std::ostream& out) {
         writeDisconnectProgress(out, options.disconnectSxId, options.disconnectSxReason);
     },
     nullptr, "Disconnect sender: ", kActionFailed, false, ActionShape::kDisconnect, " sender",
     [](M m, C) -> ActionValue {
         return m.disconnectSender(options.disconnectSxId, options.disconnectSxReason);
     }},
    {"info", flagSet<&OptionRecord::doGetInfo>, nullptr,
     [](std::ostream& out) {
         // One line covers the whole action although planActions makes a call per category: for a
         // and b it reads "Requesting info for categories a,b...".
         out << "Requesting info for "
             << (options.categories.size() == 1 ? "category " : "categories ");
         for (size_t i = 0; i < options.categories.size(); ++i) {
             out << (i != 0 ? "," : "") << options.categories[i];
         }
         out << "..." << std::endl;
     },
     nullptr, "Get info: ", kActionFailed, false, ActionShape::kInfo, nullptr,
     [](M m, C call) -> ActionValue { return m.getInfo(call.category, true); }},
    {"setLogFile", flagSet<&OptionRecord::doSetLogFile>, nullptr,
     [](std::ostream& out) { out << "Setting log file to " << options.setLogFile << std::endl; },
     nullptr, "Set log file: ", kActionFailed, false, ActionShape::kResponse, nullptr,
     [](M m, C) -> ActionValue {
         // This goes through the general doRequest, with the operation named by text, the option's
         // value as the one argument and an empty body.
         return m.doRequest("setLogFile", {options.setLogFile}, std::string());
     }},
    {"reopenLog", flagSet<&OptionRecord::doReopenLog>, "Reopening log file", nullptr, nullptr,
     "Reopen log file: ", kActionFailed, false, ActionShape::kResponse, nullptr,
     [](M m, C) -> ActionValue { return m.doRequest("reopenLog", {}, std::string()); }},
    {"setRevocationList", flagSet<&OptionRecord::doSetRevocationList>, nullptr,
     [](std::ostream& out) {
         out << "Setting revocation lists from " << options.revocationListFile << "..."
             << std::endl;
     },
     nullptr, "Set revocation list: ", kActionFailed, false, ActionShape::kRevocationList, nullptr,
     [](M m, C call) -> ActionValue {
         // call.list is the index planActions stored. Should that place no longer exist, at()
         // throws std::out_of_range, which executeActions records as an aborted call, not a failed
         // one.
         return m.setRevocationList(pushedRevocationLists().at(call.list));
     }},
    {"revocationLists", flagSet<&OptionRecord::doGetRevocationLists>, "Getting revocation lists...",
     nullptr, nullptr, "Get revocation lists: ", kActionFailed, false,
     ActionShape::kRevocationLists, nullptr,
     [](M m, C) -> ActionValue { return m.getRevocationLists(); }},
    {"request", flagSet<&OptionRecord::doDoRequest>, nullptr,
     [](std::ostream& out) {
         // For type echo with arguments a and b this writes "Sending request echo [a, b]...". The
         // "Response:" heading belongs to the progress text, so it does not depend on whether the
         // response is empty.
         out << "Sending request " << options.requestType << " [";
         for (size_t i = 0; i < options.requestArgs.size(); ++i) {
             out << (i != 0 ? ", " : "") << options.requestArgs[i];
         }
         out << "]..." << std::endl;
         out << "Response:" << std::endl;
     },
     nullptr, "Send request: ", kActionFailed, false, ActionShape::kOptionalResponse, nullptr,
     [](M m, C) -> ActionValue {
         return m.doRequest(options.requestType, options.requestArgs, std::string());
     }},
    {"shutdown", flagSet<&OptionRecord::doShutdown>, nullptr,
     [](std::ostream& out) {
         out << "Requesting shutdown with reason \"" << options.shutdownReason << "\"..."
             << std::endl;
     },
     nullptr, "Shutdown: ", kActionFailed, false, ActionShape::kCommand, nullptr,
     [](M m, C) -> ActionValue {
         // Keep this row last: calls made after a shutdown request may find the component gone.
         m.shutdown(options.shutdownReason);
         return {};
     }},
};

}  // namespace

ActionTable actionTable() {
    // `last` points one past the final row, as a range-for needs. The table has static storage, so
    // the row pointers kept in calls and results stay valid for the whole run.
    return {std::begin(kActions), std::end(kActions)};
}

// With name, info for categories a and b, and shutdown asked for, the calls are name, info a, info
// b, shutdown. The calls of one row stay next to each other, which executeActions relies on when
// it skips the rest of a failed action.
std::vector<ActionCall> planActions() {
    std::vector<ActionCall> calls;
    for (const Action& action : actionTable()) {
        if (!action.asked()) continue;
        if (action.shape == ActionShape::kInfo) {
            // The call keeps the pointer and not a copy of the text, so the category texts must
            // outlive the calls and results. Without categories, an info action that is asked for
            // makes no call.
            for (const char* category : options.categories) calls.push_back({&action, category});
        } else if (action.shape == ActionShape::kRevocationList) {
            // Only the index is kept and the list is looked up again when the call runs, so the
            // lists must keep their order until then.
            for (std::size_t i = 0; i < pushedRevocationLists().size(); ++i)
                calls.push_back({&action, nullptr, i});
        } else {
            // The category stays null and the list index 0, their defaults in ActionCall.
            calls.push_back({&action});
        }
    }
    return calls;
}

// Failed and aborted calls leave a result too, but skipped ones do not, so there may be fewer
// results than calls and the two must not be matched by index.
std::vector<ActionResult> executeActions(GenericComponentManagement& management,
                                         const std::vector<ActionCall>& calls) {
    std::vector<ActionResult> results;
    results.reserve(calls.size());
    const Action* failed = nullptr;
    for (const ActionCall& call : calls) {
        // Remembering one failed row is enough because its calls are adjacent. If info for a
        // fails, the calls for b and c are skipped, and the next action has a different row
        // pointer and runs.
        if (call.action == failed) continue;
        ActionResult result;
        // Set before the call is made, so that a failed or aborted result also tells which action
        // it belongs to.
        result.call = call;
        try {
            result.value = call.action->get(management, call);
        } catch (const GenericComponentManagementException& e) {
            result.outcome = ActionResult::Outcome::kFailed;
            // The text is copied because the exception object may be gone once the handler ends.
            result.error = e.what();
            // For revocation lists `failed` is left as it was, so after list 0 is refused list 1
            // is still sent.
            if (call.action->shape != ActionShape::kRevocationList) failed = call.action;
        } catch (...) {
            result.outcome = ActionResult::Outcome::kAborted;
            // The exception is kept with its original type for a later stage to rethrow. Letting
            // it escape here would lose the results gathered so far.
            result.abort = std::current_exception();
            // The break skips the push at the end of the loop body, so the aborted result has to
            // be stored here.
            results.push_back(std::move(result));
            break;
        }
        results.push_back(std::move(result));
    }
    return results;
}
