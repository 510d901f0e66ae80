// The memory accounting's counters and the two updates the allocation interposer makes on every
// allocation and release. They live in a header so that the interposer's wrappers can inline
// them: a call into the library for each malloc and free cost as much as the counting itself.
// countMemoryAllocated and countMemoryFreed (zlcommon.h) make the same updates out of line.
//
// Everything here runs inside malloc and free: no allocation, no locks, no stdio.
#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zl {
namespace accounting {

using Counter = std::atomic<uint64_t>;
static_assert(Counter::is_always_lock_free, "the accounting must not take a lock");

// Every allocation updates several of these at once, so they share one cache line: one line to
// fetch per allocation rather than one per counter.
struct alignas(64) Counters {
    Counter allocatedBytes{0};
    Counter allocatedBlocks{0};
    Counter freedBytes{0};
    Counter freedBlocks{0};
    Counter peakBytes{0};
};
// One instance for the whole process, however many translation units include this header.
inline Counters counters;

// While the process has only ever had one thread (the C library keeps that flag), a plain load
// and store is enough and avoids the cost of a locked read-modify-write on every allocation. The
// flag turns false before a second thread starts, so no update can be lost.
inline bool singleThreaded() {
    return __libc_single_threaded != 0;
}

template <std::memory_order Order = std::memory_order_relaxed>
inline uint64_t add(Counter& counter, uint64_t amount, bool single) {
    if (single) {
        uint64_t next = counter.load(std::memory_order_relaxed) + amount;
        counter.store(next, std::memory_order_relaxed);
        return next;
    }
    return counter.fetch_add(amount, Order) + amount;
}

inline void raisePeak(uint64_t live, bool single) {
    Counter& peakBytes = counters.peakBytes;
    uint64_t peak = peakBytes.load(std::memory_order_relaxed);
    if (__builtin_expect(live <= peak, 1)) return;
    if (single) {
        peakBytes.store(live, std::memory_order_relaxed);
        return;
    }
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

inline void allocated(size_t bytes) {
    bool single = singleThreaded();
    uint64_t total = add(counters.allocatedBytes, bytes, single);
    add(counters.allocatedBlocks, 1, single);
    uint64_t freed = counters.freedBytes.load(std::memory_order_relaxed);
    raisePeak(total >= freed ? total - freed : 0, single);
}

// Released with release order: a reader that sees a release counted (memoryStats, which reads the
// freed counters first) then also sees the allocation of that block counted, whichever thread
// made it. With a single thread, program order already gives that.
inline void freed(size_t bytes) {
    bool single = singleThreaded();
    add<std::memory_order_release>(counters.freedBytes, bytes, single);
    add<std::memory_order_release>(counters.freedBlocks, 1, single);
}

}  // namespace accounting
}  // namespace zl
