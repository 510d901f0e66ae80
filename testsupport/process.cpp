/*
 * Starts programs as child processes and collects their output and the way they ended. run() feeds
 * and drains pipes in one poll loop until both output streams close, while Process sends output to
 * files in a temporary directory, so the child never waits for a reader. Both take their arguments
 * from commandLine(), fork, and leave the rest to execChild() in the child. A Process records in
 * reaped_ that its child has been waited for, and from then on its pid is not used again.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zltest {
namespace {

using Clock = std::chrono::steady_clock;

// A variable set to an empty string counts as set; the fallback serves only when it is missing.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Child side of a spawn: set up descriptors, environment and directory, then exec.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const RunOptions& options,
                            int inFd, int outFd, int errFd) {
    // The descriptors passed in are close-on-exec, but the copies dup2 makes are not, which is
    // what lets them outlive execvp.
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // Closes what the test opened without close-on-exec. A pipe's write end inherited by a program
    // would keep its reader from seeing end of file.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Removal comes first, so a name in both lists ends up set.
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& entry : options.setEnv) {
        // Split at the first '=' only: "A=b=c" sets A to "b=c", and an entry without '=' sets an
        // empty value.
        auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), eq == std::string::npos ? "" : entry.c_str() + eq + 1,
               1);
    }
    // _exit, because this is a forked copy of the test: exit() would run its handlers and flush
    // its buffered output a second time. 126 marks a failed chdir, 127 below a failed exec.
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, so the SIG_IGN set by run() would otherwise
    // reach the program.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

void fillResult(int status, Result& r) {
    // Just one of the two holds for an ended process; the other field keeps its default, -1 or 0.
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    // A nonzero result makes nftw stop the walk.
    return remove(path);
}

}  // namespace

std::string programPath(const std::string& relative) {
    return envOr("ZL_BUILD_DIR", ".") + "/" + relative;
}

std::vector<std::string> commandLine(const std::string& program,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    std::istringstream emulator(envOr("ZL_EMULATOR", ""));
    // Splits at white space: "qemu-arm -L /sysroot" puts three arguments before the program, and
    // an empty value puts none. Quotes have no meaning here.
    for (std::string word; emulator >> word;) argv.push_back(word);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options) {
    // A program that ends without reading all its input (a user not found is never asked for a
    // password) must not end the test with SIGPIPE when the rest is written: the write fails
    // with EPIPE instead, and the input is given up.
    static const bool kPipeSignalIgnored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)kPipeSignalIgnored;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fail("pipe");
    auto argv = commandLine(program, args);
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) execChild(argv, options, in[0], out[1], err[1]);
    // The parent's copies of the child's ends must go: while it held a write end itself, reading
    // out or err would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    Result r;
    size_t written = 0;
    int inFd = in[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of a large input could stall the parent while the child is itself stuck
        // on a full output pipe that only this loop drains.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    std::string* sinks[2] = {&r.out, &r.err};
    int fds[2] = {out[0], err[0]};
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    // Ends when both streams are closed, not when the program exits: a descendant that inherited
    // them keeps the loop going until the deadline.
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // poll skips entries with a negative descriptor and reports no events for them, so
        // finished streams can stay in the array.
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {inFd, POLLOUT, 0}};
        // After an interrupted poll all revents are 0, so this pass does nothing and the next one
        // computes the remaining time afresh.
        if (poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) fail("poll");
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; read then hands out any data still
            // in it before returning 0.
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
            // A pipe may take only part: if 65536 of 100000 bytes go in, the next write starts at
            // offset 65536. A failed write gives up the rest.
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 || written == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (inFd >= 0) close(inFd);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage(RUSAGE_CHILDREN) would give the
    // largest peak of all children so far.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.maxRssKiB = usage.ru_maxrss;
    fillResult(status, r);
    return r;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
    char tmpl[] = "/tmp/zltest-proc-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    dir_ = tmpl;
    int outFd = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (outFd < 0 || errFd < 0 || inFd < 0) fail("open");
    auto argv = commandLine(program, args);
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) execChild(argv, options, inFd, outFd, errFd);
    close(outFd);
    close(errFd);
    close(inFd);
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        // SIGKILL can be neither caught nor ignored, so the blocking waitpid that follows does
        // come to an end.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    remove((dir_ + "/out").c_str());
    remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
}

void Process::signal(int sig) {
    // Once reaped, the pid may be given to an unrelated process, which must not get the signal.
    if (!reaped_) kill(pid_, sig);
}

bool Process::running() {
    if (reaped_) return false;
    // WNOHANG returns 0 while the child runs. The kernel hands out the status only once, so
    // status_ keeps it for later calls of wait().
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

Result Process::wait(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Result r;
    while (running()) {
        if (Clock::now() >= deadline) {
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // After a timeout exitCode and termSignal keep their defaults, and the output is what has been
    // written so far. wait() may be called again.
    if (reaped_) fillResult(status_, r);
    r.out = out();
    r.err = err();
    return r;
}

std::string Process::out() const {
    return readFile(dir_ + "/out");
}
std::string Process::err() const {
    return readFile(dir_ + "/err");
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        fail("bind");
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool waitForPort(int port, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tries at least once, even with a timeout of 0, and with a new socket each time, as one whose
    // connect failed is not portably reusable.
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return false;
}

TempDir::TempDir() {
    std::string base = envOr("TMPDIR", "/tmp") + "/zltest-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back('\0');
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    path_ = tmpl.data();
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory after its content, since remove() takes only empty ones;
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool underEmulator() {
    const char* emulator = std::getenv("ZL_EMULATOR");
    return emulator != nullptr && emulator[0] != '\0';
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, just like an empty file.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> readLines(const std::string& path) {
    std::istringstream in(readFile(path));
    std::vector<std::string> out;
    // A last line without a line feed still counts: "a\nb" and "a\nb\n" both give two lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushed before the check, because the destructor would hide a failed write; a failed open
    // shows here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace zltest
