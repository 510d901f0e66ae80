#include "run_state.h"

#include <iostream>
#include <string>

#include "json_report.h"
#include "output.h"
#include "zlcommon/control_escape.h"

using com::zelto::EngineException;

void reportFailure(RunState& run, const char* unexpectedText) {
    std::string text;
    try {
        throw;
    } catch (const EngineException& e) {
        // The library's own failures and the runtime's read the same: their text.
        text = e.what();
    } catch (...) {
        text = unexpectedText;
    }
    if (run.json != nullptr) {
        run.json->addError(run.failureAction, std::string(run.failureMessage) + ": " + text);
    }
    // The text may carry what the component sent: shown, never obeyed, by the terminal.
    run.msgBuffer << run.failureMessage << ": " << zl::escapeControls(text) << std::endl;
    output(std::cerr, run.msgBuffer);
}
