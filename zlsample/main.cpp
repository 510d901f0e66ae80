// zlsample: a sample component serving the management port, to manage with probectl.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent.h"
#include "log_dir.h"
#include "logger.h"
#include "sample_component.h"
#include "sample_config.h"
#include "zl_frame.h"
#include "zlsample/options.h"

using namespace com::zelto;
using namespace com::zelto::generic_component;

namespace {

// The signals are taken by the main thread with sigwait: blocked in every thread (the agent's
// threads inherit the mask), they wait for it as pending signals, so that their work (a reload
// reads a file and takes locks) runs on an ordinary thread, never inside a handler. A shutdown
// asked for through the port raises SIGUSR1 the same way; SIGHUP reloads the clients file.
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGHUP);
    return set;
}

int waitForSignal(const sigset_t& set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) return sig;
    }
}

int run(const zlsample::Options& options) {
    zlsample::LogDir logDir(options.logDir);
    zlsample::Logger logger(logDir, logDir.relative(options.logFile), options.logLevel);
    zlsample::SampleConfig config;
    if (!options.configFile.empty()) config = zlsample::loadSampleConfig(options.configFile);

    std::mutex reasonMutex;
    std::string shutdownReason;
    zlsample::SampleComponent component(options, std::move(config), logger, logDir,
                                        [&](const std::string& reason) {
                                            {
                                                std::lock_guard<std::mutex> lock(reasonMutex);
                                                shutdownReason = reason;
                                            }
                                            kill(getpid(), SIGUSR1);
                                        });

    agent::AgentOptions agentOptions;
    agentOptions.address = options.address;
    agentOptions.port = options.port;
    agentOptions.keyFile = options.keyFile;
    agentOptions.clientsFile = options.clientsFile;
    agentOptions.certificateFile = options.certificateFile;
    agentOptions.revocationFile = options.revocationFile;
    agentOptions.audit = [&logger](const std::string& line) { logger.audit(line); };
    // The benchmark of a handshake flood measures the component with and without the budget.
    const char* budget = std::getenv("ZLSAMPLE_HANDSHAKE_BUDGET");
    agentOptions.handshakeBudget.enabled = budget == nullptr || std::string(budget) != "off";
    agent::Agent port(agentOptions, component);
    component.setStatsSource([&port] {
        agent::AgentStats s = port.stats();
        return "managementConnections=" + std::to_string(s.open) +
               " managementAccepted=" + std::to_string(s.accepted) +
               " managementRequests=" + std::to_string(s.requests);
    });
    logger.log(LOG_LEVEL_INFO, "component " + options.name + " serving the management port on " +
                                   options.address + ":" + std::to_string(port.port()));
    // What an operator compares with the fingerprint a client is shown on first contact.
    if (port.keyed())
        logger.audit("management key " + management::fingerprint(port.publicKey()) +
                     ", clients from " + options.clientsFile);

    int sig;
    while ((sig = waitForSignal(handledSignals())) == SIGHUP) {
        // The agent writes the outcome to the audit trail.
        if (!port.keyed())
            logger.log(LOG_LEVEL_WARN, "SIGHUP: no clients file to read again (no --key-file)");
        else
            port.reloadClients();
    }
    std::string why;
    if (sig == SIGUSR1) {
        std::lock_guard<std::mutex> lock(reasonMutex);
        why = "management request: " + shutdownReason;
    } else {
        why = std::string("signal ") + strsignal(sig);
    }
    logger.log(LOG_LEVEL_INFO, "shutting down (" + why + ")");
    // Delivers the answer to the shutdown request before the connections close.
    port.stop();
    logger.log(LOG_LEVEL_INFO, "stopped");
    return 0;
}

}  // namespace

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    zlsample::Options options;
    try {
        options = zlsample::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::cerr << "zlsample: " << e.what() << "\nTry 'zlsample --help'.\n";
        return 2;
    }
    if (options.help) {
        std::cout << zlsample::kUsage;
        return 0;
    }
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "zlsample: " << e.what() << "\n";
        return 1;
    }
}
