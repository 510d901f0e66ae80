// The signals that end a run from outside (SIGTERM, SIGINT, SIGHUP): held back around a step
// that must not be cut in two, or caught so that something is put right before the process
// ends by them as it would have.
#pragma once

#include <signal.h>

namespace realmkeep {

// How many signals end a run from outside.
constexpr int kEndingSignalCount = 3;

// SIGTERM, SIGINT and SIGHUP.
sigset_t endingSignals();

// Holds back the ending signals for its lifetime: a step that must not be cut in two (a
// temporary file named and renamed, an old file rewritten in place) ends first.
class EndingSignalsBlocked {
  public:
    EndingSignalsBlocked();
    ~EndingSignalsBlocked();
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// For its lifetime, an ending signal runs `cleanup` and then ends the process by that signal,
// as it would have without the guard. A signal that was ignored or had a handler of its own
// stays so: the guard never makes a signal fatal that was not. Guards nest: a signal runs the
// cleanup of every guard alive, the newest first.
//
// `cleanup` runs in signal context: it may only make async-signal-safe calls (no allocation,
// no lock, no stdio), and may only rely on data that is whole whenever a signal can come:
// written with the ending signals blocked, or behind a volatile sig_atomic_t flag set after it.
class EndingSignalGuard {
  public:
    using Cleanup = void (*)() noexcept;

    explicit EndingSignalGuard(Cleanup cleanup);
    ~EndingSignalGuard();
    EndingSignalGuard(const EndingSignalGuard&) = delete;
    EndingSignalGuard& operator=(const EndingSignalGuard&) = delete;

  private:
    // One guard in the chain the handler walks.
    struct Link {
        Cleanup cleanup;
        const Link* outer;
    };
    // Signal context: the cleanups, then the signal's own default action.
    static void onSignal(int sig);

    // The newest guard alive; changed only with the ending signals blocked.
    static const Link* volatile innermost;

    Link link_;
    struct sigaction previous_[kEndingSignalCount];
};

}  // namespace realmkeep
