// Reading the memory accounting that the allocation interposer feeds (countMemoryAllocated and
// countMemoryFreed in zlcommon.h). Everything here is safe inside the allocator and in signal
// handlers: no allocation, no locks, no stdio.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zl {

// One consistent-enough view of the counters. Each field is read atomically; under concurrent
// allocation the fields may come from slightly different instants, but freed bytes and blocks
// never exceed allocated ones.
struct MemoryStats {
    uint64_t allocatedBytes = 0;
    uint64_t allocatedBlocks = 0;
    uint64_t freedBytes = 0;
    uint64_t freedBlocks = 0;
    uint64_t liveBytes = 0;  // allocated minus freed
    uint64_t peakBytes = 0;  // highest live byte count seen after an allocation
};

MemoryStats memoryStats();

// Writes the one-line summary ("zl memory: ...\n") into `buffer` and returns its length, at most
// `size` - 1; the text is NUL-terminated.
size_t formatMemoryReport(const MemoryStats& stats, char* buffer, size_t size);

// Writes the summary to standard error with write(2).
void writeMemoryReport();

// True when the environment variable `name` is set to something other than "" or "0".
bool envFlag(const char* name);

}  // namespace zl
