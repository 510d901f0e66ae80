#include "run_state.h"

#include <iostream>
#include <string>

#include "json_report.h"
#include "output.h"
#include "zlclient.h"
#include "zlcommon/control_escape.h"

using com::zelto::EngineException;

std::string shownFailureText(const std::exception& e) {
    const std::string text = e.what();
    if (dynamic_cast<const com::zelto::generic_component::GenericComponentKeyException*>(&e) ==
        nullptr) {
        return zl::escapeControls(text);
    }
    std::string shown;
    for (std::size_t start = 0, end = 0; start <= text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (start > 0) shown += '\n';
        shown += zl::escapeControls(text.substr(start, end - start));
    }
    return shown;
}

void reportFailure(RunState& run, const char* unexpectedText) {
    std::string text;
    std::string shown;
    try {
        throw;
    } catch (const EngineException& e) {
        // The library's own failures and the runtime's read the same: their text.
        text = e.what();
        shown = shownFailureText(e);
    } catch (...) {
        text = unexpectedText;
        shown = zl::escapeControls(text);
    }
    if (run.json != nullptr) {
        run.json->addError(run.failureAction, std::string(run.failureMessage) + ": " + text);
    }
    run.msgBuffer << run.failureMessage << ": " << shown << std::endl;
    output(std::cerr, run.msgBuffer);
}
