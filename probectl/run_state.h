// The state of one management run, owned by zl_main and worked on by the action block.
#pragma once

#include <chrono>
#include <exception>
#include <sstream>
#include <string>

#include "zlclient.h"

class JsonReport;
class MetricsReport;

struct RunState {
    // Every line of the run is written here first; output() sends it on and empties it.
    std::ostringstream msgBuffer;
    int exitStatus = 0;
    // Prefix of an error reported by the top-level handler; follows the stage of the run.
    const char* failureMessage = "";
    // What such an error is listed under in the JSON object's errors: the stage, or the action
    // being reported when it was thrown.
    const char* failureAction = "";
    bool engineStarted = false;
    // The held connection; null when none is held.
    com::zelto::generic_component::GenericComponentManagement* management = nullptr;
    // With --json: the object that standard output gets at the end; null otherwise.
    JsonReport* json = nullptr;
    // With --metrics: the metrics that standard output or the -o file gets at the end; null
    // otherwise.
    MetricsReport* metrics = nullptr;
    // --timeout: when the whole run's time is up; only meaningful when timeLimited.
    bool timeLimited = false;
    std::chrono::steady_clock::time_point timeLimitEnd{};
};

// The text of a failure of the client library as probectl shows it: with control characters
// made visible, since it may carry what the component sent, except the line ends of the
// library's own several-line texts (a changed component key), which are kept.
std::string shownFailureText(const std::exception& e);

// For the top-level handler, called inside a catch block: writes failureMessage, ": " and the
// text of the exception being handled into the buffer and sends the buffer (with whatever was
// left in it) to standard error. An exception that is no EngineException reads
// `unexpectedText`. With --json the error is also listed in the object under failureAction.
// exitStatus is left as it is.
void reportFailure(RunState& run, const char* unexpectedText = "Caught unexpected exception");
