// probectl: the management client of a running component. zl_main is the whole run, from the
// UTF-8 command line to the exit status.

#include <iostream>
#include <optional>
#include <sstream>

#include "action_block.h"
#include "atomic_file.h"
#include "json_report.h"
#include "key_generation.h"
#include "key_scan.h"
#include "known_removal.h"
#include "metrics_report.h"
#include "output.h"
#include "probectl/options.h"
#include "probectl/session.h"
#include "revocation_lists.h"
#include "run_state.h"
#include "usage.h"
#include "zl_frame.h"
#include "zlclient.h"
#include "zlcommon.h"

namespace {

// Set once signal handling is installed; never deleted.
com::zelto::ShutdownSignalHandler* SigHandler = nullptr;

// The shutdown path: stops the runtime and ends the process with status 2, whatever the run
// was doing. Runs in signal context.
class me_sighandler : public com::zelto::ShutdownSignalHandler {
  public:
    void invoke(int /*signal*/) override {
        com::zelto::engine::engineShutdown();
        com::zelto::Platform::doExit(2, 0);
    }
};

// The metrics go to standard output, or replace the -o file in one step: node_exporter's
// collector may read it at any moment. UTF-8 whatever the locale, as the format requires.
void writeMetrics(RunState& run) {
    const std::string text = run.metrics->text();
    if (!options.tofile) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    std::string problem;
    if (!replaceFile(options.fileoutName, text, &problem)) {
        std::cerr << "Failed to write output file " << options.fileoutName << ": " << problem
                  << std::endl;
        // The results are lost: as when the -o file cannot be opened.
        if (run.exitStatus == 0) run.exitStatus = 2;
    }
}

int finish(RunState& run) {
    output(lineStream(), run.msgBuffer);
    if (run.json != nullptr) run.json->write(std::cout);
    if (run.metrics != nullptr) writeMetrics(run);
    std::cout.flush();
    return run.exitStatus;
}

void writeFirstProgressLine(RunState& run) {
    if (!options.verbose) return;
    if (options.waitForSeconds >= 1) {
        run.msgBuffer << "Waiting " << options.waitForSeconds
                      << "s for remote component to start..." << std::endl;
    } else if (options.waitForUp) {
        run.msgBuffer << "Waiting for remote component to start..." << std::endl;
    } else {
        run.msgBuffer << "Connecting to remote component..." << std::endl;
    }
}

}  // namespace

void SigIntHandler(int signal) {
    SigHandler->invoke(signal);
}

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    RunState run;
    JsonReport json;
    std::optional<MetricsReport> metrics;

    if (!parseArguments(argc, argv)) {
        std::cerr << "probectl: " << rejectionReason() << std::endl;
        std::cerr << "Failed to parse arguments." << std::endl;
        printUsage();
        run.exitStatus = 2;
        return finish(run);
    }
    // Local work only: no signal handling, engine or connection is needed.
    if (options.generateKeyFile != nullptr) return generateKeyFiles(std::cout, std::cerr);
    if (options.fingerprintFile != nullptr) return printKeyFingerprint(std::cout, std::cerr);
    if (options.removeComponent != nullptr) return removeComponentLines(std::cout, std::cerr);
    startTimeLimit(run);
    if (options.scanKey) return scanKey(std::cout, std::cerr);
    com::zelto::generic_component::setAcceptNewComponents(options.acceptNew);
    if (options.json) run.json = &json;
    if (options.metrics) {
        run.metrics = &metrics.emplace(options.host, options.port);
    }
    if (options.tofile && !options.metrics && !openOutputFile()) {
        run.exitStatus = 2;
        return finish(run);
    }
    // Before connecting: a file that cannot be read asks nothing of the component.
    std::string problem;
    if (options.doSetRevocationList && !loadRevocationLists(&problem)) {
        std::cerr << "Failed to read " << problem << std::endl;
        if (run.json != nullptr) run.json->addError("setRevocationList", problem);
        run.exitStatus = 2;
        return finish(run);
    }

    try {
        run.failureMessage = "Failed to install shutdown signal handler";
        run.failureAction = "signals";
        run.exitStatus = 2;
        SigHandler = new me_sighandler;
        com::zelto::signals_initialize2(nullptr, SigHandler, kStartBanner);
        com::zelto::setupHandler(2, SigIntHandler);

        run.failureMessage = "Failed to initialise engine library";
        run.failureAction = "engine";
        run.exitStatus = 1;
        com::zelto::engine::engineInit("probectl");
        run.engineStarted = true;
        writeFirstProgressLine(run);
        output(lineStream(), run.msgBuffer);

        run.failureMessage = "Failed to connect to remote component";
        run.failureAction = "connect";
        connectToComponent(run);
        if (options.verbose) run.msgBuffer << "Connected to remote component" << std::endl;

        run.failureMessage = "Failed to perform requested management actions";
        run.failureAction = "actions";
        run.exitStatus = 0;
        performActions(run);
        run.failureAction = "pingWhileUp";
        if (options.pingWhileUp) pingWhileUp(run);
    } catch (...) {
        reportFailure(run);
    }
    teardown(run);
    // A run cut short by --timeout ends with status 2, also where the stage that ran out of
    // time (connecting, the deep ping) would have given another status.
    if (run.exitStatus != 0 && timeLimitPassed(run)) run.exitStatus = 2;
    return finish(run);
}
