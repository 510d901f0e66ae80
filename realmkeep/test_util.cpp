/*
 * Starts realmkeep and host programs for the tests and observes them from outside: by exit status
 * and output, /proc and a pseudo-terminal. Plain runs of realmkeep hand its path to zltest::run,
 * while runs behind a prefix or on a terminal take their words from zltest::commandLine. Host
 * programs start under a guard that takes ZL_EMULATOR out of this process's environment and then
 * puts it back. A PtyProcess gathers output while waitForOutput and wait poll the master side, and
 * its reaped_ flag settles whether the destructor still has a child to end and collect.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace rktest {

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // A copy, because the next readdir may overwrite the entry.
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}
namespace {

using Clock = std::chrono::steady_clock;

// Debian's interpreter, which has python3-bcrypt (another python3 may come first in PATH).
const char kPython[] = "/usr/bin/python3";

// Hides the emulator setting while host programs are started, so that they are not run
// through it.
class EmulatorHidden {
  public:
    EmulatorHidden() {
        const char* value = std::getenv("ZL_EMULATOR");
        if (value) {
            // Copied before unsetenv, which may invalidate the pointer from getenv. had_ keeps a
            // variable set to an empty value apart from one that was not set.
            saved_ = value;
            had_ = true;
            unsetenv("ZL_EMULATOR");
        }
    }
    ~EmulatorHidden() {
        if (had_) setenv("ZL_EMULATOR", saved_.c_str(), 1);
    }

  private:
    std::string saved_;
    bool had_ = false;
};

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a high byte gives indexes from 0 to 15: byte 0xc3 becomes "c3", where a
    // negative char would index before the table.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace

std::string program() {
    return zltest::programPath("realmkeep/realmkeep");
}

zltest::Result runRealmkeep(const std::vector<std::string>& args,
                            const zltest::RunOptions& options) {
    return zltest::run(program(), args, options);
}

zltest::Result runHost(const std::vector<std::string>& argv, const zltest::RunOptions& options) {
    EmulatorHidden hidden;
    return zltest::run(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()), options);
}

std::unique_ptr<zltest::Process> startHost(const std::vector<std::string>& argv) {
    EmulatorHidden hidden;
    return std::make_unique<zltest::Process>(
        argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

zltest::Result runRealmkeepBehind(const std::vector<std::string>& prefix,
                                  const std::vector<std::string>& args,
                                  const zltest::RunOptions& options) {
    std::vector<std::string> argv = prefix;
    // The words are collected before runHost hides the emulator setting, so an emulator's own
    // words still end up after the prefix.
    for (const auto& word : zltest::commandLine(program(), args)) argv.push_back(word);
    return runHost(argv, options);
}

std::vector<bool> bcryptAccepts(const std::vector<std::pair<std::string, std::string>>& pairs) {
    zltest::RunOptions options;
    // Hex keeps spaces and line feeds in a password from breaking the line format: "a b" with hash
    // H is sent as "612062 H". An empty password leaves nothing before the space, which the script
    // reads back as no bytes.
    for (const auto& pair : pairs) options.input += hex(pair.first) + " " + pair.second + "\n";
    auto r = runHost({kPython, "-c",
                      "import sys, bcrypt\n"
                      "for line in sys.stdin:\n"
                      "    pw, h = line.rstrip('\\n').split(' ')\n"
                      "    print(1 if bcrypt.checkpw(bytes.fromhex(pw), h.encode()) else 0)\n"},
                     options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<bool> accepted;
    for (char c : r.out) {
        if (c == '0' || c == '1') accepted.push_back(c == '1');
    }
    EXPECT_EQ(accepted.size(), pairs.size()) << r.out << r.err;
    // The check above does not stop the test, so answers that did not come count as refusals and
    // callers can still index one result per pair.
    accepted.resize(pairs.size(), false);
    return accepted;
}

std::vector<std::pair<std::string, std::string>> userLines(const std::string& content) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << "line without ':': " << line;
        // Only the first colon splits: "a:b:c" gives "a" and "b:c". A line without one is reported
        // above and left out of the result.
        if (colon == std::string::npos) continue;
        lines.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return lines;
}

std::string makeUserFile(int count) {
    std::string out;
    char line[96];
    for (int i = 0; i < count; ++i) {
        // A line takes 72 bytes up to i = 999999: an 11-byte "userNNNNNN:", a 60-byte hash and the
        // line feed. The remainder keeps the hash at that length: i = 123456 ends it in 23456, the
        // same as i = 23456.
        std::snprintf(line, sizeof line,
                      "user%06d:$2y$05$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ%05d\n", i,
                      i % 100000);
        out += line;
    }
    return out;
}

std::vector<std::string> unprivilegedPrefix() {
    if (geteuid() != 0) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

bool canRunUnprivileged() {
    if (geteuid() != 0) return true;
    // Dropping privileges helps only where nobody can reach the program.
    std::vector<std::string> argv = unprivilegedPrefix();
    argv.insert(argv.end(), {"test", "-x", program()});
    return runHost(argv).exitCode == 0;
}

// Takes the address ranges from /proc/PID/maps and reads those addresses through /proc/PID/mem,
// stopping at the first match.
int memoryHolds(pid_t pid, const std::string& text) {
    // An emulator's translation cache is one large writable mapping that holds no data of the
    // program: left out, so that a search takes well under a second there too.
    const unsigned long long kLargestRegion = 256ull << 20;
    const size_t kChunk = size_t{1} << 20;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        if (mem >= 0) close(mem);
        return -1;
    }
    bool readSome = false;
    bool found = false;
    // Each chunk is read after the last text.size() - 1 bytes of the one before, so that a copy
    // across the boundary is found too.
    const size_t keep = text.size() - 1;
    std::vector<char> buffer(keep + kChunk);
    for (std::string line; !found && std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > kLargestRegion) continue;
        // Starts at zero for each mapping, so the end of one is not joined to the start of
        // another.
        size_t carried = 0;
        for (unsigned long long at = start; !found && at < end; at += kChunk) {
            size_t want = static_cast<size_t>(std::min<unsigned long long>(kChunk, end - at));
            ssize_t n = pread(mem, buffer.data() + carried, want, static_cast<off_t>(at));
            // A mapping may be gone or unreadable by now; the search goes on with the next one.
            if (n <= 0) break;
            readSome = true;
            size_t used = carried + static_cast<size_t>(n);
            found = memmem(buffer.data(), used, text.data(), text.size()) != nullptr;
            // For a text of 5 bytes, keep is 4: if 3 of them end this chunk and 2 begin the next,
            // the 3 are among the 4 bytes moved to the front and the next search sees all 5. After
            // a short read the two ranges can overlap, hence memmove.
            carried = std::min(keep, used);
            std::memmove(buffer.data(), buffer.data() + used - carried, carried);
        }
    }
    close(mem);
    // Without a single byte read, "not found" would prove nothing, for instance when the process
    // has already ended.
    if (!readSome) return -1;
    return found ? 1 : 0;
}

PtyProcess::PtyProcess(const std::vector<std::string>& args, const struct termios& initial) {
    std::vector<std::string> argv = zltest::commandLine(program(), args);
    std::vector<char*> raw;
    // The pointers refer into argv, which must stay unchanged until execvp. All of this is built
    // before the fork, leaving the child little more to do than the exec.
    for (auto& word : argv) raw.push_back(&word[0]);
    raw.push_back(nullptr);
    struct termios attrs = initial;
    pid_ = forkpty(&master_, nullptr, &attrs, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
        execvp(raw[0], raw.data());
        // Not exit(), which would run the test process's exit handlers and flush its copied stdio
        // buffers a second time in the child.
        _exit(127);
    }
    // Programs started later must not inherit the master, or the terminal would stay open after
    // the destructor closes it.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
}

void PtyProcess::readAvailable(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) output_.append(buf, static_cast<size_t>(n));
    // EIO once the other side is closed: nothing more will come.
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
}

bool PtyProcess::waitForOutput(const std::string& text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches everything read since the start, so text that arrived before this call counts too.
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        readAvailable(20);
    }
    return true;
}

bool PtyProcess::waitForEcho(bool on, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // ECHO is one bit of a mask, so it is reduced to a bool before it is compared with `on`.
    while (((attributes().c_lflag & ECHO) != 0) != on) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void PtyProcess::type(const std::string& text) {
    ssize_t n = write(master_, text.data(), text.size());
    // ASSERT_EQ needs a function returning void, and its failure leaves only this function.
    ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
}

struct termios PtyProcess::attributes() const {
    struct termios t {};
    // On Linux the master side reports the settings the two sides share, so changes made by the
    // program show here.
    tcgetattr(master_, &t);
    return t;
}

zltest::Result PtyProcess::wait(int timeoutMs) {
    zltest::Result r;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (!reaped_) {
        // Output is drained while waiting, since a program blocked on a full terminal buffer would
        // never end.
        readAvailable(10);
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
        } else if (Clock::now() >= deadline) {
            r.timedOut = true;
            // reaped_ stays false, so the destructor kills the process; what it wrote remains in
            // output().
            return r;
        }
    }
    // Picks up output written between the last read and the end of the process.
    readAvailable(0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
    r.out = output_;
    return r;
}

struct termios defaultTerminal() {
    int master = -1, slave = -1;
    struct termios t {};
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &t);
        close(slave);
        close(master);
    }
    return t;
}

}  // namespace rktest
