/*
 * Blocking saves the caller's signal mask and later puts it back; catching links the living guards
 * into a list, held in the guard objects themselves, which one shared handler walks. Guards must
 * therefore be destroyed in reverse order of construction, as scoped objects are.
 */
#include "ending_signals.h"

#include <cstddef>
#include <iterator>

namespace realmkeep {
namespace {

const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    return set;
}

EndingSignalsBlocked::EndingSignalsBlocked() {
    sigset_t set = endingSignals();
    sigprocmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() {
    // Restoring the saved mask, rather than unblocking, keeps held whatever the caller had already
    // blocked, so these objects nest.
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

const EndingSignalGuard::Link* volatile EndingSignalGuard::innermost = nullptr;

static_assert(std::size(kEndingSignals) == kEndingSignalCount, "one saved action per signal");

EndingSignalGuard::EndingSignalGuard(Cleanup cleanup) : link_{cleanup, nullptr} {
    // Nothing may reach the chain while it is being changed.
    EndingSignalsBlocked blocked;
    link_.outer = innermost;
    innermost = &link_;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        sigaction(kEndingSignals[i], nullptr, &previous_[i]);
        // Ignored or handled stays so; an outer guard's handler already runs this cleanup.
        if (previous_[i].sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        // The other ending signals wait while the handler runs, so a second one can't start the
        // cleanups again halfway.
        action.sa_mask = endingSignals();
        sigaction(kEndingSignals[i], &action, nullptr);
    }
}

EndingSignalGuard::~EndingSignalGuard() {
    EndingSignalsBlocked blocked;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        // For a nested guard this puts back onSignal, which its constructor found installed and
        // saved.
        sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    innermost = link_.outer;
}

// Signal context: only async-signal-safe calls.
void EndingSignalGuard::onSignal(int sig) {
    for (const Link* link = innermost; link != nullptr; link = link->outer) link->cleanup();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    // A signal is blocked during its own handler; without this, raise would only leave it pending
    // until the handler returned.
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
}

}  // namespace realmkeep
