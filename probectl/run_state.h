// The state of one management run, owned by zl_main and worked on by the action block.
#pragma once

#include <sstream>

#include "zlclient.h"

struct RunState {
    // Every line of the run is written here first; output() sends it on and empties it.
    std::ostringstream msgBuffer;
    int exitStatus = 0;
    // Prefix of an error reported by the top-level handler; follows the stage of the run.
    const char* failureMessage = "";
    bool engineStarted = false;
    // The held connection; null when none is held.
    com::zelto::generic_component::GenericComponentManagement* management = nullptr;
};

// For the top-level handler, called inside a catch block: writes failureMessage, ": " and the
// text of the exception being handled into the buffer and sends the buffer (with whatever was
// left in it) to standard error. An exception that is no EngineException reads
// `unexpectedText`. exitStatus is left as it is.
void reportFailure(RunState& run, const char* unexpectedText = "Caught unexpected exception");
