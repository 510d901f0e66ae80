// The action block: every action the options ask for, performed on the held connection in one
// fixed order, each with its progress line (-v), result lines and failure label.
#pragma once

#include "run_state.h"

// A failure the client library reports for one action goes to standard error with the
// action's label and sets exitStatus (3 for the deep ping, 2 otherwise); the block then goes
// on. Any other exception leaves the block for the caller's top-level handler.
void performActions(RunState& run);
