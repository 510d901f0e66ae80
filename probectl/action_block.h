// The action block of a run: every action the options ask for, executed on the held connection,
// then handed to the reporters the run has (the text lines always; the JSON object or the
// metrics when asked for).
#pragma once

#include "run_state.h"

// Plans, executes and reports every action on run.management. A failure the client library
// reports for one action goes to standard error with the action's label and sets exitStatus
// (3 for the deep ping, 2 otherwise); the block then goes on. Any other exception leaves the
// block for the caller's top-level handler, after the results before it have been reported.
void performActions(RunState& run);
