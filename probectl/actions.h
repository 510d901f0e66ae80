// The actions: one table of every action the options can ask for, in the fixed order they are
// performed, and the result of each call. Executing them yields the results; the reporters
// (text_report, json_report, metrics_report) read this table and the results and include nothing
// of each other, and action_block runs the one and hands the results to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "zlclient.h"

// What one call brought back. Records (connections, info) stay the library's and are valid
// until the connection is closed, so results are reported before the teardown.
using ActionValue =
    std::variant<std::monostate, bool, uint64_t, double, std::string,
                 com::zelto::generic_component::GenericComponentLogLevel,
                 const com::zelto::generic_component::GenericComponentConnections*,
                 const com::zelto::generic_component::GenericComponentInfo*,
                 const com::zelto::generic_component::GenericComponentRevocationSummary*,
                 const com::zelto::generic_component::GenericComponentRevocationLists*>;

// How an action's result is shown.
enum class ActionShape {
    kDeepPing,          // the SUCCEEDED / FAILED line; decides status 0 or 3
    kCommand,           // nothing on success (set log level, shutdown)
    kQuery,             // label, then the value on the same line
    kConnections,       // "Connections:" and the listing
    kDisconnect,        // "Successfully disconnected" / "Failed to disconnect" and the side
    kInfo,              // one call and one listing per category
    kResponse,          // the response text as a line, also when empty
    kOptionalResponse,  // the response text as a line, only when not empty
    // One call per list of the file; each stands alone: a refused list is reported and the
    // next one is still handed over, since lists of other authorities do not depend on it.
    kRevocationList,
    kRevocationLists,  // a line per list the component holds
};

struct ActionCall;

// One row of the action table.
struct Action {
    // Names the action's result in the JSON object and in its errors array.
    const char* key;
    // Whether the options ask for it.
    bool (*asked)();
    // The -v progress line: a fixed text, or (when null) written by writeProgress.
    const char* progressLine;
    void (*writeProgress)(std::ostream& out);
    // Queries: written before the value, so a failure shows on the same line.
    const char* label;
    const char* failureLabel;
    int failureStatus;
    // The value is an ID: written as a decimal string in the JSON object.
    bool idValue;
    ActionShape shape;
    // For kDisconnect: " receiver" or " sender".
    const char* side;
    // Performs one call and returns its value; throws what the library throws.
    ActionValue (*get)(com::zelto::generic_component::GenericComponentManagement& m,
                       const ActionCall& call);
};

// Every action, in the order they are performed and reported.
struct ActionTable {
    const Action* first;
    const Action* last;
    const Action* begin() const { return first; }
    const Action* end() const { return last; }
};
ActionTable actionTable();

// One call to make: an action, for info the category it asks for, and for a revocation list its
// place in the file (pushedRevocationLists).
struct ActionCall {
    const Action* action;
    const char* category = nullptr;
    std::size_t list = 0;
};

struct ActionResult {
    enum class Outcome {
        kDone,
        kFailed,   // the library reported a failure; `error` is its text
        kAborted,  // anything else was thrown; `abort` holds it and nothing after it was done
    };
    ActionCall call;
    Outcome outcome = Outcome::kDone;
    ActionValue value;
    std::string error;
    std::exception_ptr abort;
};

// The calls the options ask for, in table order (info: one per category).
std::vector<ActionCall> planActions();

// Makes the calls one after the other. After a failed call the action's remaining calls are
// skipped (the later info categories), except where each call stands alone (the revocation
// lists); after an aborted call nothing more is done.
std::vector<ActionResult> executeActions(
    com::zelto::generic_component::GenericComponentManagement& management,
    const std::vector<ActionCall>& calls);
