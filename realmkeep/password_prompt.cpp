#include "password_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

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

}  // namespace

std::string promptPassword(const std::string& userName) {
    std::cout << "Enter the password for " << userName << ": " << std::flush;
    std::string password;
    SignalGuard signals;
    EchoOff echoOff;
    std::cin >> password;
    return password;
}

}  // namespace realmkeep
