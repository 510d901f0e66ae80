// Memory accounting fed by the allocation interposer. It runs inside malloc and free, so it must
// never allocate, lock or use stdio; the counters are lock-free atomics.
#include "zlcommon/memory_accounting.h"

#include "zlcommon/memory_counters.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zlcommon.h"

namespace zl {
namespace {

using accounting::counters;

// Appends text or a decimal number to a fixed buffer, dropping what does not fit.
class LineWriter {
  public:
    LineWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) {}

    LineWriter& text(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    LineWriter& number(uint64_t value) {
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) put(digits[--n]);
        return *this;
    }
    size_t finish() {
        if (size_ > 0) buffer_[used_] = '\0';
        return used_;
    }

  private:
    void put(char c) {
        if (used_ + 1 < size_) buffer_[used_++] = c;
    }
    char* buffer_;
    size_t size_;
    size_t used_ = 0;
};

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Printed when the process ends normally (exit or return from main), when asked for.
__attribute__((destructor)) void reportAtExit() {
    if (envFlag("ZL_MEMORY_REPORT")) writeMemoryReport();
}

}  // namespace

bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

MemoryStats memoryStats() {
    MemoryStats s;
    // Freed first: every block counted as freed was counted as allocated before, and the acquire
    // loads (paired with the release of each freed update) make those allocations visible to the
    // loads that follow. A snapshot never shows more freed than allocated.
    s.freedBytes = counters.freedBytes.load(std::memory_order_acquire);
    s.freedBlocks = counters.freedBlocks.load(std::memory_order_acquire);
    s.allocatedBytes = counters.allocatedBytes.load(std::memory_order_relaxed);
    s.allocatedBlocks = counters.allocatedBlocks.load(std::memory_order_relaxed);
    s.liveBytes = s.allocatedBytes >= s.freedBytes ? s.allocatedBytes - s.freedBytes : 0;
    s.peakBytes = counters.peakBytes.load(std::memory_order_relaxed);
    return s;
}

size_t formatMemoryReport(const MemoryStats& s, char* buffer, size_t size) {
    return LineWriter(buffer, size)
        .text("zl memory: allocated ")
        .number(s.allocatedBytes)
        .text(" bytes in ")
        .number(s.allocatedBlocks)
        .text(" blocks, freed ")
        .number(s.freedBytes)
        .text(" bytes in ")
        .number(s.freedBlocks)
        .text(" blocks, live ")
        .number(s.liveBytes)
        .text(" bytes, peak ")
        .number(s.peakBytes)
        .text(" bytes\n")
        .finish();
}

void writeMemoryReport() {
    char line[256];
    size_t length = formatMemoryReport(memoryStats(), line, sizeof line);
    writeAll(STDERR_FILENO, line, length);
}

}  // namespace zl

extern "C" {

int checkMemoryTrackingEnabled(void) {
    return zl::envFlag("ZL_MEMORY_TRACKING") ? 1 : 0;
}

void countMemoryAllocated(size_t bytes) {
    zl::accounting::allocated(bytes);
}

void countMemoryFreed(size_t bytes) {
    zl::accounting::freed(bytes);
}

// The report is a warning and must never change what the failed allocation tells its caller, nor
// end the process: errno stays as it was, and when standard error is a pipe without a reader the
// SIGPIPE that the write raises is blocked and then discarded (unless one was already pending,
// which stays pending for the program's own handling).
void zl_outOfMemory(void) {
    static const char kMessage[] = "Out of memory: an allocation failed\n";
    int savedErrno = errno;
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    bool blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) == 0;
    bool wasPending = blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    zl::writeAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    if (blocked) {
        if (!wasPending) {
            const timespec noWait{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    errno = savedErrno;
}
}
