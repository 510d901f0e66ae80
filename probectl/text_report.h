// The text reporter: the results of the action block as the lines a person reads.
#pragma once

#include <vector>

#include "actions.h"
#include "run_state.h"

// For each action in table order: its progress line (-v) and result lines go into msgBuffer and
// then to lineStream(); a failed call's label and error line go to standard error and set
// exitStatus to the action's failure status. With --json or --metrics the result lines are left
// out (the object or the metrics carry them); labels that a failure line begins with and progress
// lines stay. An aborted call is rethrown once what came before it is in the buffer.
void reportText(RunState& run, const std::vector<ActionResult>& results);
