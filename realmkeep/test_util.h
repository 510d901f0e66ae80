// Helpers for the realmkeep tests: running the program (through the emulator when there is
// one), running host tools beside it, a pseudo-terminal, and an independent bcrypt check.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace rktest {

// What `action` throws, or "no error".
std::string errorOf(const std::function<void()>& action);

// The names in a directory, without "." and ".."; empty when it can't be read.
std::vector<std::string> entries(const std::string& dir);

// The realmkeep program of this build.
std::string program();

// Runs realmkeep with `args`.
zltest::Result runRealmkeep(const std::vector<std::string>& args,
                            const zltest::RunOptions& options = {});

// Runs a host program (python3, setpriv, prlimit...) as given, never through the emulator.
zltest::Result runHost(const std::vector<std::string>& argv,
                       const zltest::RunOptions& options = {});

// Starts a host program in the background, never through the emulator.
std::unique_ptr<zltest::Process> startHost(const std::vector<std::string>& argv);

// Runs realmkeep behind the host command `prefix` (e.g. setpriv with its options), which then
// starts the emulator when there is one.
zltest::Result runRealmkeepBehind(const std::vector<std::string>& prefix,
                                  const std::vector<std::string>& args,
                                  const zltest::RunOptions& options = {});

// For each (password, hash): whether Debian's python3-bcrypt accepts the password for the
// hash. All pairs go to one python process.
std::vector<bool> bcryptAccepts(const std::vector<std::pair<std::string, std::string>>& pairs);

// The "name:hash" lines of a user file, split; fails the test on a line without ':'.
std::vector<std::pair<std::string, std::string>> userLines(const std::string& content);

// A file of `count` users "user000000".."userNNNNNN" with fixed fake hashes, in name order.
std::string makeUserFile(int count);

// True when this process may not bypass file permissions, or can drop privileges with
// setpriv: the permission cases apply to the runs it starts.
bool canRunUnprivileged();
// The prefix that runs a command as nobody when we are root (empty when we are not).
std::vector<std::string> unprivilegedPrefix();

// Whether the writable memory of process `pid` holds `text`: 1 when it does, 0 when not, -1
// when that memory can't be read.
int memoryHolds(pid_t pid, const std::string& text);

// realmkeep on a pseudo-terminal whose attributes start as `initial`.
class PtyProcess {
  public:
    PtyProcess(const std::vector<std::string>& args, const struct termios& initial);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads output until it ends with `text` or `timeoutMs` pass; true when it did.
    bool waitForOutput(const std::string& text, int timeoutMs);
    // Waits until the terminal's echo flag is `on`, up to `timeoutMs`.
    bool waitForEcho(bool on, int timeoutMs);
    void type(const std::string& text);
    // The terminal's attributes as they are now.
    struct termios attributes() const;
    // Waits for the process to end; reads the rest of its output first.
    zltest::Result wait(int timeoutMs);
    const std::string& output() const { return output_; }

  private:
    void readAvailable(int timeoutMs);

    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// Attributes of a freshly made pseudo-terminal: canonical input with echo on.
struct termios defaultTerminal();

}  // namespace rktest
