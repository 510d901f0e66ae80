// Signal handling for the tools: the shutdown signals go to one handler object, SIGPIPE is
// ignored, and single signals can get their own function.
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

#include "zlcommon.h"

namespace com {
namespace zelto {
namespace {

std::atomic<ShutdownSignalHandler*> shutdownHandler{nullptr};

// Runs in signal context: one atomic load and the handler's own (async-signal-safe) work.
void dispatchShutdown(int signal) {
    ShutdownSignalHandler* handler = shutdownHandler.load();
    if (handler != nullptr) handler->invoke(signal);
}

void install(int signal, void (*function)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = function;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, nullptr) != 0) {
        std::string message = "cannot install the handler of signal " + std::to_string(signal) +
                              ": " + std::strerror(errno);
        throw EngineException(message.c_str());
    }
}

}  // namespace

void signals_initialize2(LoggingService*, ShutdownSignalHandler* handler, const char*) {
    shutdownHandler.store(handler);
    // Without a handler object the shutdown signals keep ending the process as they normally do.
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
        install(signal, handler != nullptr ? dispatchShutdown : SIG_DFL);
    }
    install(SIGPIPE, SIG_IGN);
}

void setupHandler(int signal, void (*function)(int)) {
    install(signal, function);
}

}  // namespace zelto
}  // namespace com
