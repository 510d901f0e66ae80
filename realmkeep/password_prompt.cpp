#include "password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "ending_signals.h"
#include "messages.h"
#include "wipe.h"

namespace realmkeep {
namespace {

// Written before the handlers can need them, read in signal context.
struct termios savedAttributes;
volatile sig_atomic_t attributesSaved = 0;

// Signal context: only async-signal-safe calls.
void restoreTerminal() noexcept {
    if (attributesSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
}

// Echo off for its lifetime; the saved attributes come back on every way out.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &savedAttributes) != 0) return;  // not a terminal
        attributesSaved = 1;
        struct termios quiet = savedAttributes;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    ~EchoOff() {
        if (!attributesSaved) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
        attributesSaved = 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

// Reads one line from standard input into `line`, which it wipes first. Straight from the
// descriptor into the one buffer, so that no stream keeps a copy of the password; what a read
// brought beyond the line end is wiped at once.
void readLine(const std::string& userName, std::string& line) {
    wipe(line);
    line.resize(kMaxPasswordLine);
    size_t filled = 0;
    size_t end = std::string::npos;
    while (end == std::string::npos && filled < line.size()) {
        ssize_t n = read(STDIN_FILENO, &line[filled], line.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            wipe(line);
            fail("cannot read the password for " + userName + ": " + std::strerror(error));
        }
        if (n == 0) {
            end = filled;
            break;
        }
        const void* feed = std::memchr(&line[filled], '\n', static_cast<size_t>(n));
        if (feed) end = static_cast<size_t>(static_cast<const char*>(feed) - line.data());
        filled += static_cast<size_t>(n);
    }
    if (end == std::string::npos) {
        wipe(line);
        fail("the password for " + userName + " is longer than " +
             std::to_string(kMaxPasswordLine - 1) + " bytes");
    }
    if (end > 0 && line[end - 1] == '\r') --end;
    wipe(&line[end], filled - end);
    line.resize(end);
}

}  // namespace

void promptPassword(const std::string& userName, const PromptOptions& options,
                    std::string& password) {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    std::cout << "Enter the password for " << userName << ": " << std::flush;
    try {
        // A signal that ends the process while echo is off puts the terminal back first.
        EndingSignalGuard signals(restoreTerminal);
        EchoOff echoOff;
        readLine(userName, password);
        if (terminal) std::cout << std::endl;
        if (password.empty() && !options.allowEmpty)
            fail("the password for " + userName + " is empty");
        if (terminal && options.confirm) {
            std::cout << "Re-type the password for " << userName << ": " << std::flush;
            std::string again;
            WipeOnExit wipeAgain(again);
            readLine(userName, again);
            std::cout << std::endl;
            if (again != password) fail("the passwords typed for " + userName + " do not match");
        }
    } catch (...) {
        wipe(password);
        wipeStack();
        throw;
    }
    wipeStack();
}

}  // namespace realmkeep
