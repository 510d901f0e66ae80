#include "actions.h"

#include <iostream>
#include <string>
#include <vector>

#include "listings.h"
#include "options.h"
#include "output.h"

using com::zelto::generic_component::GenericComponentConnections;
using com::zelto::generic_component::GenericComponentLogLevel;
using com::zelto::generic_component::GenericComponentManagement;
using com::zelto::generic_component::GenericComponentManagementException;
using com::zelto::generic_component::logLevelToString;
using com::zelto::message::ComponentIDTuple;

namespace {

constexpr int kActionFailed = 2;
constexpr int kDeepPingFailed = 3;

// One step: when asked for, run `body`; a library failure becomes the step's error line on
// standard error. Whatever the step left in the buffer then goes to standard output.
template <typename Body>
void step(RunState& run, bool asked, const char* failureLabel, int failureStatus, Body body) {
    if (asked) {
        try {
            body();
        } catch (const GenericComponentManagementException& e) {
            run.msgBuffer << failureLabel << e.what() << std::endl;
            output(std::cerr, run.msgBuffer);
            run.exitStatus = failureStatus;
        }
    }
    output(std::cout, run.msgBuffer);
}

void progress(RunState& run, const char* line) {
    if (options.verbose) run.msgBuffer << line << std::endl;
}

// A query with one result line. The label goes into the buffer before the call, so a failure
// shows on the same line as the label.
template <typename Get>
void query(RunState& run, bool asked, const char* progressLine, const char* label,
           const char* failureLabel, Get get) {
    step(run, asked, failureLabel, kActionFailed, [&] {
        progress(run, progressLine);
        run.msgBuffer << label;
        auto value = get(run.management);
        run.msgBuffer << value << std::endl;
    });
}

void deepPing(RunState& run) {
    step(run, options.doDeepPing || options.pingWhileUp, "Deep ping: ", kDeepPingFailed, [&] {
        progress(run, "Performing deep ping...");
        bool healthy = run.management->deepPing();
        run.msgBuffer << "Deep ping:         " << (healthy ? "SUCCEEDED" : "FAILED") << std::endl;
        run.exitStatus = healthy ? 0 : kDeepPingFailed;
    });
}

void setLogLevel(RunState& run) {
    auto level = static_cast<GenericComponentLogLevel>(options.logLevel);
    step(run, options.doSetLogLevel, "Set log level: ", kActionFailed, [&] {
        if (options.verbose) {
            run.msgBuffer << "Setting log level to " << logLevelToString(level) << "..."
                          << std::endl;
        }
        run.management->setLogLevel(level);
    });
}

void queries(RunState& run) {
    using M = GenericComponentManagement*;
    const OptionRecord& o = options;
    query(run, o.doGetName, "Getting component name...",
          "Component name:    ", "Get component name: ", [](M m) { return m->getName(); });
    query(run, o.doGetType, "Getting component type...",
          "Component type:    ", "Get component type: ", [](M m) { return m->getType(); });
    query(run, o.doGetUptime, "Getting component uptime...",
          "Component uptime:    ", "Component get uptime: ", [](M m) { return m->getUptime(); });
    query(run, o.doGetVMemory, "Getting component virtual memory...",
          "Component virtual memory:    ", "Component get virtual memory: ", [](M m) {
              return m->getVMemory();
          });
    query(run, o.doGetPMemory, "Getting component physical memory...",
          "Component physical memory:    ", "Component get physical memory: ", [](M m) {
              return m->getPMemory();
          });
    query(run, o.doGetPhysicalId, "Getting physical ID...",
          "Physical ID:       ", "Get physical ID: ", [](M m) { return m->getPhysicalId(); });
    query(run, o.doGetLogicalId, "Getting logical ID...",
          "Logical ID:        ", "Get logical ID: ", [](M m) { return m->getLogicalId(); });
    query(run, o.doGetLogLevel, "Getting log level...", "Log level:         ", "Get log level: ",
          [](M m) { return logLevelToString(m->getLogLevel()); });
    query(run, o.doGetComponentVersion, "Getting component version...", "Component version: ",
          "Get component version: ", [](M m) { return m->getComponentVersion(); });
    query(run, o.doGetProductVersion, "Getting product version...", "Product version:   ",
          "Get product version: ", [](M m) { return m->getProductVersion(); });
    query(run, o.doGetBuildNumber, "Getting build number...",
          "Build number:      ", "Get build number: ", [](M m) { return m->getBuildNumber(); });
    query(run, o.doGetBuildPlatform, "Getting build platform...",
          "Build platform:    ", "Get build platform: ", [](M m) { return m->getBuildPlatform(); });
    query(run, o.doGetPID, "Getting process ID...",
          "Process ID:        ", "Get process ID: ", [](M m) { return m->getPID(); });
    query(run, o.doGetHostname, "Getting hostname...",
          "Hostname:          ", "Get remote hostname: ", [](M m) { return m->getHostname(); });
    query(run, o.doGetUsername, "Getting username...",
          "Username:          ", "Get username: ", [](M m) { return m->getUsername(); });
    query(run, o.doGetCurrentDirectory, "Getting working directory...", "Working directory: ",
          "Get working directory: ", [](M m) { return m->getCurrentDirectory(); });
    query(run, o.doGetPort, "Getting remote port...",
          "Remote port:       ", "Get remote port: ", [](M m) { return m->getPort(); });
}

void connections(RunState& run) {
    step(run, options.doGetConnections, "Get connections: ", kActionFailed, [&] {
        progress(run, "Getting connections...");
        GenericComponentConnections* all = run.management->getConnections();
        run.msgBuffer << "Connections:" << std::endl;
        for (int i = 0; i < all->getNumSenders(); ++i) run.msgBuffer << all->getSender(i);
        for (int i = 0; i < all->getNumReceivers(); ++i) run.msgBuffer << all->getReceiver(i);
    });
}

// Only a tuple with two non-zero ids and a reason asks for a disconnect; a false answer is a
// result, not a failure.
template <typename Disconnect>
void disconnect(RunState& run, const ComponentIDTuple& id, const char* reason, const char* what,
                const char* failureLabel, Disconnect call) {
    bool asked = id.firstId != 0 && id.secondId != 0 && reason != nullptr;
    step(run, asked, failureLabel, kActionFailed, [&] {
        if (options.verbose) {
            run.msgBuffer << "Disconnecting id= " << id.firstId << ":" << id.secondId
                          << ", reason=" << reason << std::endl;
        }
        bool done = call(run.management, id, reason);
        run.msgBuffer << (done ? "Successfully disconnected" : "Failed to disconnect") << what
                      << std::endl;
    });
}

void info(RunState& run) {
    step(run, options.doGetInfo, "Get info: ", kActionFailed, [&] {
        if (options.verbose) {
            run.msgBuffer << "Requesting info for "
                          << (options.categories.size() == 1 ? "category " : "categories ");
            for (size_t i = 0; i < options.categories.size(); ++i) {
                run.msgBuffer << (i != 0 ? "," : "") << options.categories[i];
            }
            run.msgBuffer << "..." << std::endl;
        }
        for (const char* category : options.categories) {
            run.msgBuffer << run.management->getInfo(category, true);
        }
    });
}

void logFileRequests(RunState& run) {
    step(run, options.doSetLogFile, "Set log file: ", kActionFailed, [&] {
        if (options.verbose) {
            run.msgBuffer << "Setting log file to " << options.setLogFile << std::endl;
        }
        std::string response =
            run.management->doRequest("setLogFile", {options.setLogFile}, std::string());
        run.msgBuffer << response << std::endl;
    });
    step(run, options.doReopenLog, "Reopen log file: ", kActionFailed, [&] {
        progress(run, "Reopening log file");
        std::string response = run.management->doRequest("reopenLog", {}, std::string());
        run.msgBuffer << response << std::endl;
    });
}

void request(RunState& run) {
    step(run, options.doDoRequest, "Send request: ", kActionFailed, [&] {
        if (options.verbose) {
            run.msgBuffer << "Sending request " << options.requestType << " [";
            for (size_t i = 0; i < options.requestArgs.size(); ++i) {
                run.msgBuffer << (i != 0 ? ", " : "") << options.requestArgs[i];
            }
            run.msgBuffer << "]..." << std::endl;
            run.msgBuffer << "Response:" << std::endl;
        }
        std::string response =
            run.management->doRequest(options.requestType, options.requestArgs, std::string());
        if (!response.empty()) run.msgBuffer << response << std::endl;
    });
}

void shutdown(RunState& run) {
    step(run, options.doShutdown, "Shutdown: ", kActionFailed, [&] {
        if (options.verbose) {
            run.msgBuffer << "Requesting shutdown with reason \"" << options.shutdownReason
                          << "\"..." << std::endl;
        }
        run.management->shutdown(options.shutdownReason);
    });
}

}  // namespace

void performActions(RunState& run) {
    deepPing(run);
    setLogLevel(run);
    queries(run);
    connections(run);
    disconnect(run, options.disconnectRxId, options.disconnectRxReason, " receiver",
               "Disconnect receiver: ",
               [](GenericComponentManagement* m, ComponentIDTuple id, const char* why) {
                   return m->disconnectReceiver(id, why);
               });
    disconnect(run, options.disconnectSxId, options.disconnectSxReason, " sender",
               "Disconnect sender: ",
               [](GenericComponentManagement* m, ComponentIDTuple id, const char* why) {
                   return m->disconnectSender(id, why);
               });
    info(run);
    logFileRequests(run);
    request(run);
    shutdown(run);
}
