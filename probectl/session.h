// The stages of a management run around the action block: connecting (waiting for the
// component when asked), deep-pinging it while it is up, and the teardown.
#pragma once

#include "run_state.h"

// With --timeout: starts the whole run's time limit now, in run and in the client library, which
// clips every connect, handshake and operation to it. Nothing without the option.
void startTimeLimit(RunState& run);
// True when --timeout was given and its time is up.
bool timeLimitPassed(const RunState& run);

// Connects to options.host:options.port and stores the handle in run.management. Without -w
// or -W one attempt is made; with -w attempts go on until one succeeds; with -W until the
// deadline, each attempt limited to the time left. Attempts start at least 20 ms apart, and none
// starts once the --timeout limit has passed. Throws the last attempt's failure; a component
// whose key is not the one pinned for it ends the wait at once.
void connectToComponent(RunState& run);

// Closes the held connection, then deep-pings the component on a fresh connection per cycle,
// cycles at least 20 ms apart, until the client library reports a failure: that ends the loop
// with "Ping while up: " and its text on standard error and exit status 2. Other exceptions
// pass to the caller.
void pingWhileUp(RunState& run);

// Disconnects the held connection and shuts the runtime down when it was started. A failure
// goes to standard error with its stage's message, stops the teardown and sets exit status 2.
void teardown(RunState& run);
