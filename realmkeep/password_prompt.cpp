#include "password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "messages.h"
#include "wipe.h"

namespace realmkeep {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written before the handlers can need them, read in signal context.
struct termios savedAttributes;
volatile sig_atomic_t attributesSaved = 0;

// Signal context: only async-signal-safe calls.
void restoreAndDie(int sig) {
    if (attributesSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
}

// Catches the signals that would end the process while echo is off, and puts back what was
// installed before. A signal that was ignored stays ignored: the prompt must not make it fatal.
class SignalGuard {
  public:
    SignalGuard() {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = restoreAndDie;
            sigemptyset(&action.sa_mask);
            for (int other : kSignals) sigaddset(&action.sa_mask, other);
            sigaction(kSignals[i], &action, nullptr);
        }
    }
    ~SignalGuard() {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            sigaction(kSignals[i], &previous_[i], nullptr);
        }
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

  private:
    struct sigaction previous_[std::size(kSignals)];
};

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
        SignalGuard signals;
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
