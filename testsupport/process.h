// Test support: start our programs as real processes (through qemu-arm in the armhf build),
// feed them input, collect their output and status, all with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zltest {

struct RunOptions {
    std::string input;                  // written to standard input, which is then closed
    std::vector<std::string> setEnv;    // "NAME=value" entries added to the environment
    std::vector<std::string> unsetEnv;  // names removed from the environment
    std::string workDir;                // empty: the test's own
    int timeoutMs = 30000;              // the process is killed after this
};

struct Result {
    int exitCode = -1;      // exit status, or -1 when ended by a signal
    int termSignal = 0;     // the signal that ended it, or 0
    bool timedOut = false;  // killed because it exceeded the time limit
    std::string out;        // standard output
    std::string err;        // standard error
    long maxRssKiB = 0;     // the peak resident memory of the process (of the emulator under one)
};

// Path of a file in the build tree (ZL_BUILD_DIR), e.g. programPath("probectl/probectl").
std::string programPath(const std::string& relative);

// The argument vector that runs `program` with `args`: prefixed with the emulator (ZL_EMULATOR)
// when the tests run under one.
std::vector<std::string> commandLine(const std::string& program,
                                     const std::vector<std::string>& args);

// Runs to completion (or the time limit) and returns what it did.
Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options = {});

// A process left running in the background; killed (SIGKILL) and reaped on destruction.
// Its standard output and error go to files, readable at any time.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits for the process to end, up to timeoutMs; the Result has timedOut set otherwise
    // (the process is then still running).
    Result wait(int timeoutMs);
    bool running();
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string dir_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now, for a server the test starts on it
// at once. A port that must stay closed while the test runs is a ClosedPort (closed_port.h).
int freePort();
// True once something accepts connections on 127.0.0.1:port, false after timeoutMs.
bool waitForPort(int port, int timeoutMs);

// A fresh directory under $TMPDIR, removed with its content on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// True when the tests run under an emulator (qemu-arm), where everything is several times slower.
bool underEmulator();

// Whether this build runs under AddressSanitizer, whose shadow memory makes a process's resident
// size no measure of what the program itself holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Polls `condition` every 5 ms until it holds (true) or timeoutMs has passed (false).
template <typename F>
bool eventually(F condition, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string readFile(const std::string& path);
// The file's lines without their line feeds.
std::vector<std::string> readLines(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace zltest
