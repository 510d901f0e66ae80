#include "probectl/session.h"

#include <cstdint>
#include <iostream>

#include "batch.h"
#include "json_report.h"
#include "output.h"
#include "probectl/options.h"
#include "zlclient.h"
#include "zlcommon.h"

using com::zelto::Platform;
using com::zelto::Thread;
using com::zelto::generic_component::connectToGenericComponent;
using com::zelto::generic_component::connectToGenericComponentWithTimeout;
using com::zelto::generic_component::disconnectFromGenericComponent;
using com::zelto::generic_component::GenericComponentManagement;
using com::zelto::generic_component::GenericComponentManagementException;

namespace {

// Shortest time from the start of one connection attempt (or ping cycle) to the next: keeps a
// waiting probectl from hammering the component's host.
constexpr int64_t kRetryGapMs = 20;

int64_t now() {
    return static_cast<int64_t>(Platform::sysTime());
}

void pauseRest(int64_t startedAt) {
    int64_t spent = now() - startedAt;
    if (spent < kRetryGapMs) Thread::sleep(static_cast<unsigned long long>(kRetryGapMs - spent));
}

unsigned short portNumber() {
    return static_cast<unsigned short>(options.port);
}

// The time limit of an attempt starting at `attemptStart`: 0 (none) without -W, otherwise the
// time left, at least 1 ms, and at most what the library's 32-bit count holds.
unsigned attemptLimit(int64_t deadline, int64_t attemptStart) {
    if (options.waitForSeconds <= 0) return 0;
    if (attemptStart >= deadline) return 1;
    int64_t left = deadline - attemptStart;
    return left > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<unsigned>(left);
}

}  // namespace

void startTimeLimit(RunState& run) {
    if (options.timeoutMs <= 0) return;
    run.timeLimited = true;
    run.timeLimitEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    com::zelto::generic_component::setOverallTimeLimit(static_cast<uint64_t>(options.timeoutMs));
}

bool timeLimitPassed(const RunState& run) {
    return run.timeLimited && std::chrono::steady_clock::now() >= run.timeLimitEnd;
}

void connectToComponent(RunState& run) {
    const int64_t start = now();
    // In 64 bits: a wait of years must not wrap around into the past.
    const int64_t deadline = start + int64_t{options.waitForSeconds} * 1000;
    // Everything the action block will ask goes out with the handshake.
    const auto calls = plannedCalls();
    for (;;) {
        const int64_t attemptStart = now();
        try {
            GenericComponentManagement* handle = connectToGenericComponentWithTimeout(
                options.host, portNumber(), attemptLimit(deadline, attemptStart), calls);
            if (handle == nullptr) {
                throw GenericComponentManagementException(
                    "the connection attempt returned no connection");
            }
            run.management = handle;
            return;
        } catch (const com::zelto::generic_component::GenericComponentKeyException&) {
            // The component is up and its key is not the one pinned: waiting changes nothing.
            throw;
        } catch (const GenericComponentManagementException&) {
            if (!options.waitForUp || timeLimitPassed(run)) throw;
            if (options.waitForSeconds >= 1 && now() >= deadline) throw;
        }
        pauseRest(attemptStart);
    }
}

void pingWhileUp(RunState& run) {
    // Each cycle holds its own connection; the first one is not needed any more. The handle
    // leaves run.management before it is closed so that a failing close is never repeated.
    try {
        GenericComponentManagement* first = run.management;
        run.management = nullptr;
        disconnectFromGenericComponent(first);
        for (;;) {
            const int64_t cycleStart = now();
            run.management = connectToGenericComponent(options.host, portNumber());
            if (run.management == nullptr) {
                throw GenericComponentManagementException(
                    "Failed to perform requested management actions");
            }
            run.management->deepPing();
            GenericComponentManagement* cycle = run.management;
            run.management = nullptr;
            disconnectFromGenericComponent(cycle);
            pauseRest(cycleStart);
        }
    } catch (const GenericComponentManagementException& e) {
        if (run.json != nullptr) run.json->addError("pingWhileUp", e.what());
        run.msgBuffer << "Ping while up: " << shownFailureText(e) << std::endl;
        output(std::cerr, run.msgBuffer);
        run.exitStatus = 2;
    }
}

void teardown(RunState& run) {
    if (options.verbose)
        run.msgBuffer << "probectl"
                      << " done" << std::endl;
    try {
        if (run.management != nullptr) {
            if (options.verbose)
                run.msgBuffer << "Disconnecting from remote component" << std::endl;
            run.failureMessage = "Failed to disconnect from component";
            run.failureAction = "disconnect";
            GenericComponentManagement* held = run.management;
            run.management = nullptr;
            disconnectFromGenericComponent(held);
            if (options.verbose) run.msgBuffer << "Disconnected from remote component" << std::endl;
        }
        if (run.engineStarted) {
            run.failureMessage = "Failed to shutdown engine library";
            run.failureAction = "engineShutdown";
            com::zelto::engine::engineShutdown();
        }
    } catch (...) {
        reportFailure(run, "Caught unexpected exception during shutdown");
        run.exitStatus = 2;
    }
}
