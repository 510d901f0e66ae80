// What the tools require of the platform library libzlcommon: text encoding, file streams by
// UTF-8 name, time, exit, the runtime's start and stop, signal handling and memory accounting.
#pragma once

#include <cstddef>
#include <exception>
#include <fstream>
#include <string>

extern "C" {
// Converts one command-line argument from the locale's codeset to UTF-8. The copy is never
// freed by anyone. Null when the bytes are invalid in that codeset (or memory ran out).
char* zl_CstrToUTF8(const char* text);
// Converts UTF-8 text (a path) to the locale's codeset. The caller releases it with free().
// Null when the text cannot be converted or memory ran out.
char* zl_UTF8ToCstr(const char* text);

// Memory accounting, called from inside the allocator: none of these allocates or locks.
// Non-zero when the environment asks for tracking (see README).
int checkMemoryTrackingEnabled(void);
// One block of `bytes` bytes, header included, was made / released.
void countMemoryAllocated(size_t bytes);
void countMemoryFreed(size_t bytes);
// Reports a null allocation with one line on standard error; returns.
void zl_outOfMemory(void);
}

namespace com {
namespace zelto {

class LoggingService;

// The maker's exception type. Every error the libraries raise is one of these.
class EngineException : public std::exception {
  public:
    explicit EngineException(const char* message);
    EngineException(const EngineException&) = default;
    EngineException& operator=(const EngineException&) = default;
    ~EngineException() override;
    const char* what() const noexcept override;
    virtual const char* getWarnings() const noexcept;

  private:
    std::string warnings;  // NOLINT(readability-identifier-naming): a name fixed from outside
    std::string message;   // NOLINT(readability-identifier-naming): a name fixed from outside
};

// Base of the object that the shutdown signals are passed to.
class ShutdownSignalHandler {
  public:
    ShutdownSignalHandler() = default;
    virtual ~ShutdownSignalHandler();
    // Runs in signal context: only async-signal-safe work belongs here.
    virtual void invoke(int signal) = 0;
};

// Installs the handler: SIGTERM, SIGHUP and SIGQUIT call handler->invoke(signal); SIGPIPE is
// ignored so that writing to a closed socket returns an error instead of killing the tool.
// `banner` identifies the program; `logging` may be null. A null `handler` leaves those three
// signals to end the process as usual. Call once, before setupHandler.
// Throws EngineException when a handler cannot be installed.
void signals_initialize2(LoggingService* logging, ShutdownSignalHandler* handler,
                         const char* banner);
// Makes `function` run on signal `signal` (2: SIGINT). Throws EngineException when the
// handler cannot be installed.
void setupHandler(int signal, void (*function)(int));

// Converts UTF-8 output text to the locale's codeset. What the codeset cannot show becomes a
// replacement character ("?"). The result stays valid until the next call; it is not freed by the
// caller. Null only when memory runs out.
const char* convertFromUTF8(const char* text);

class Thread {
  public:
    // Blocks for `milliseconds`, resuming after signals until the time has passed.
    static void sleep(unsigned long long milliseconds);
};

namespace engine {
// Starts the runtime for the named program. Throws EngineException on failure.
void engineInit(const char* programName);
// Stops the runtime. Idempotent and async-signal-safe (no allocation, no locks).
void engineShutdown();
}  // namespace engine

class Platform {
  public:
    // Opens the file named by UTF-8 `path` for reading. Never null; a failure shows in the
    // stream's state (fail/bad, or not open). `binary` opens in binary mode. The caller
    // closes and deletes the stream.
    static std::ifstream* openIFStreamUTF8(const char* path, bool binary);
    // Opens the file named by UTF-8 `path` for writing, created when missing. With `truncate`
    // the old content is discarded; with `append` writes go to the end. Never null; failure:
    // not open. The caller closes and deletes the stream.
    static std::ofstream* openOFStreamUTF8(const char* path, bool truncate, bool append);
    // The directory part of a UTF-8 path, as dirname(1) gives it ("." for a bare name).
    static std::string dirname(const std::string& path);
    // Milliseconds from a monotonic clock: a change of the wall clock does not move it.
    static unsigned long long sysTime();
    // Decimal text to a number: leading blanks and a sign accepted; empty or non-numeric text
    // gives 0; out of range saturates. `end`, when not null, receives where reading stopped.
    static long long char8ToInt64(const char* text, const char** end, bool skipBlanks);
    // Ends the process at once with `status`, like _exit(2): async-signal-safe, and nothing
    // runs on the way out. Standard output is NOT flushed and destructors and atexit handlers
    // do not run: flush what must be written before calling. The second argument is unused (0).
    [[noreturn]] static void doExit(int status, unsigned long long unused);
};

}  // namespace zelto
}  // namespace com
