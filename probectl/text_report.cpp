#include "text_report.h"

#include <iostream>

#include "listings.h"
#include "output.h"
#include "probectl/options.h"
#include "revocation_lists.h"
#include "zlcommon/control_escape.h"

using com::zelto::generic_component::GenericComponentConnections;
using com::zelto::generic_component::GenericComponentInfo;
using com::zelto::generic_component::GenericComponentLogLevel;
using com::zelto::generic_component::GenericComponentRevocationLists;
using com::zelto::generic_component::GenericComponentRevocationSummary;
using com::zelto::generic_component::logLevelToString;

namespace {

using Results = std::vector<ActionResult>;
using Outcome = ActionResult::Outcome;

using zl::escapeControls;

// The value of a query, after its label. Texts come from the component: their control
// characters are shown as escapes rather than passed to the terminal (--json carries them
// exactly).
struct QueryValue {
    std::ostream& out;
    void operator()(const std::string& text) const { out << escapeControls(text); }
    void operator()(uint64_t number) const { out << number; }
    void operator()(double megabytes) const { out << megabytes; }
    void operator()(GenericComponentLogLevel level) const { out << logLevelToString(level); }
    template <typename Other>
    void operator()(const Other&) const {}
};

void writeConnections(std::ostream& out, const GenericComponentConnections* all) {
    out << "Connections:" << std::endl;
    for (int i = 0; i < all->getNumSenders(); ++i) out << all->getSender(i);
    for (int i = 0; i < all->getNumReceivers(); ++i) out << all->getReceiver(i);
}

void writeResult(std::ostream& out, const Action& action, const ActionValue& value) {
    switch (action.shape) {
        case ActionShape::kDeepPing:
            out << action.label << (std::get<bool>(value) ? "SUCCEEDED" : "FAILED") << std::endl;
            break;
        case ActionShape::kCommand:
            break;
        case ActionShape::kQuery:
            std::visit(QueryValue{out}, value);
            out << std::endl;
            break;
        case ActionShape::kConnections:
            writeConnections(out, std::get<const GenericComponentConnections*>(value));
            break;
        case ActionShape::kDisconnect:
            out << (std::get<bool>(value) ? "Successfully disconnected" : "Failed to disconnect")
                << action.side << std::endl;
            break;
        case ActionShape::kInfo:
            out << std::get<const GenericComponentInfo*>(value);
            break;
        case ActionShape::kResponse:
            out << escapeControls(std::get<std::string>(value)) << std::endl;
            break;
        case ActionShape::kOptionalResponse: {
            const auto& response = std::get<std::string>(value);
            if (!response.empty()) out << escapeControls(response) << std::endl;
            break;
        }
        case ActionShape::kRevocationList:
            writeTakenList(out, *std::get<const GenericComponentRevocationSummary*>(value));
            break;
        case ActionShape::kRevocationLists:
            writeHeldLists(out, *std::get<const GenericComponentRevocationLists*>(value));
            break;
    }
}

// A file of several lists: the failure names which of them, by its place in the file.
void writeFailureLabel(std::ostream& out, const Action& action, const ActionCall& call) {
    if (action.shape == ActionShape::kRevocationList && pushedRevocationLists().size() > 1) {
        out << "Set revocation list " << call.list + 1 << " of " << pushedRevocationLists().size()
            << ": ";
        return;
    }
    out << action.failureLabel;
}

// One action's lines, from its results [first, last).
void reportAction(RunState& run, const Action& action, Results::const_iterator first,
                  Results::const_iterator last) {
    // --json and --metrics take the place of the result lines.
    const bool resultLines = run.json == nullptr && run.metrics == nullptr;
    std::ostringstream& out = run.msgBuffer;
    if (options.verbose) {
        if (action.progressLine != nullptr) {
            out << action.progressLine << std::endl;
        } else {
            action.writeProgress(out);
        }
    }
    for (auto result = first; result != last; ++result) {
        // The label goes out ahead of the value, and so ahead of any failure text.
        if (action.shape == ActionShape::kQuery &&
            (resultLines || result->outcome != Outcome::kDone)) {
            out << action.label;
        }
        switch (result->outcome) {
            case Outcome::kAborted:
                run.failureAction = action.key;
                std::rethrow_exception(result->abort);
            case Outcome::kFailed:
                writeFailureLabel(out, action, result->call);
                out << escapeControls(result->error) << std::endl;
                output(std::cerr, out);
                run.exitStatus = action.failureStatus;
                // The calls after it were made only where each stands alone.
                if (action.shape == ActionShape::kRevocationList) break;
                return;
            case Outcome::kDone:
                // An unhealthy answer ends the run with the same status as a failed call.
                if (action.shape == ActionShape::kDeepPing) {
                    run.exitStatus = std::get<bool>(result->value) ? 0 : action.failureStatus;
                }
                if (resultLines) writeResult(out, action, result->value);
                break;
        }
    }
}

}  // namespace

void reportText(RunState& run, const Results& results) {
    auto next = results.begin();
    for (const Action& action : actionTable()) {
        auto end = next;
        while (end != results.end() && end->call.action == &action) ++end;
        if (end != next) reportAction(run, action, next, end);
        // Also after an action that was not asked for: whatever an earlier stage left in the
        // buffer goes out here at the latest.
        output(lineStream(), run.msgBuffer);
        next = end;
    }
}
