#include "run_state.h"

#include <iostream>
#include <string>

#include "json_report.h"
#include "output.h"
#include "zlclient.h"
#include "zlcommon/control_escape.h"

using com::zelto::EngineException;

void reportFailure(RunState& run, const char* unexpectedText) {
    std::string text;
    bool ownLines = false;
    try {
        throw;
    } catch (const com::zelto::generic_component::GenericComponentKeyException& e) {
        // The library's own text on several lines: each is shown as a line.
        text = e.what();
        ownLines = true;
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
    run.msgBuffer << run.failureMessage << ": ";
    if (ownLines) {
        for (std::size_t start = 0, end = 0; start <= text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (start > 0) run.msgBuffer << '\n';
            run.msgBuffer << zl::escapeControls(text.substr(start, end - start));
        }
        run.msgBuffer << std::endl;
    } else {
        run.msgBuffer << zl::escapeControls(text) << std::endl;
    }
    output(std::cerr, run.msgBuffer);
}
