// The runtime's start and stop, and the exception and handler types of the library.
#include <atomic>

#include "zlcommon.h"

namespace com {
namespace zelto {

EngineException::EngineException(const char* message) : message(message ? message : "") {}
EngineException::~EngineException() = default;
const char* EngineException::what() const noexcept {
    return message.c_str();
}
const char* EngineException::getWarnings() const noexcept {
    return warnings.c_str();
}

ShutdownSignalHandler::~ShutdownSignalHandler() = default;

namespace engine {
namespace {
// Read and written from signal handlers too: a lock-free atomic, nothing else.
std::atomic<bool> running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");
}  // namespace

void engineInit(const char* programName) {
    if (programName == nullptr || programName[0] == '\0') {
        throw EngineException("engineInit: a program name is required");
    }
    running.store(true);
}

void engineShutdown() {
    running.exchange(false);
}

}  // namespace engine
}  // namespace zelto
}  // namespace com
