// A program on the process frame, run by frame_test with allocation tracking on and off: it
// exercises the exported allocation entry points and prints what the headers and the memory
// accounting said, one "name=value" line each. Values are gathered first and printed at the end
// so that stdio's own allocations do not disturb the measurements.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "interposer_core.h"
#include "zl_frame.h"
#include "zlcommon.h"
#include "zlcommon/memory_accounting.h"

namespace {

struct Value {
    char name[48];
    unsigned long long value;
};
Value values[128];
size_t valueCount = 0;
bool tracking = false;

void put(const char* name, unsigned long long value) {
    if (valueCount == sizeof values / sizeof values[0]) std::abort();
    std::snprintf(values[valueCount].name, sizeof values[0].name, "%s", name);
    values[valueCount++].value = value;
}

void putf(const char* prefix, const char* suffix, unsigned long long value) {
    char name[48];
    std::snprintf(name, sizeof name, "%s.%s", prefix, suffix);
    put(name, value);
}

// The accounting's change across one step.
class Delta {
  public:
    Delta() : before_(zl::memoryStats()) {}
    void put(const char* prefix) const {
        zl::MemoryStats now = zl::memoryStats();
        putf(prefix, "allocated", now.allocatedBytes - before_.allocatedBytes);
        putf(prefix, "freed", now.freedBytes - before_.freedBytes);
    }
    long long bytesDiff() const {
        zl::MemoryStats now = zl::memoryStats();
        return static_cast<long long>((now.allocatedBytes - before_.allocatedBytes) -
                                      (now.freedBytes - before_.freedBytes));
    }
    long long blocksDiff() const {
        zl::MemoryStats now = zl::memoryStats();
        return static_cast<long long>((now.allocatedBlocks - before_.allocatedBlocks) -
                                      (now.freedBlocks - before_.freedBlocks));
    }
    unsigned long long blocksAllocated() const {
        return zl::memoryStats().allocatedBlocks - before_.allocatedBlocks;
    }

  private:
    zl::MemoryStats before_;
};

// Hides where a pointer came from, so that the compiler does not judge reads before a block or
// uses of a block whose realloc failed, which are deliberate here.
void* opaque(void* p) {
    asm volatile("" : "+r"(p));
    return p;
}

void putHeader(const char* prefix, void* block) {
    if (tracking) putf(prefix, "header", zl::alloc::headerCount(opaque(block)));
}

bool zeroed(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) return false;
    }
    return true;
}

void singleBlocks() {
    {
        Delta d;
        void* p = malloc(0);
        d.put("malloc0");
        put("malloc0.nonnull", p != nullptr);
        putHeader("malloc0", p);
        free(p);
    }
    void* hundred;
    {
        Delta d;
        hundred = realloc(nullptr, 100);
        d.put("realloc_null");
        putHeader("realloc_null", hundred);
    }
    {
        Delta d;
        void* p = realloc(hundred, 0);
        d.put("realloc_zero");
        put("realloc_zero.nonnull", p != nullptr);
        putHeader("realloc_zero", p);
        free(p);
    }
    {
        Delta d;
        free(nullptr);
        d.put("free_null");
    }
    const size_t callocCases[][2] = {{0, 10}, {1, 10}, {2, 10}, {3, 10}, {5, 0}, {64, 3}};
    for (const auto& c : callocCases) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "calloc_%zu_%zu", c[0], c[1]);
        Delta d;
        void* p = calloc(c[0], c[1]);
        d.put(prefix);
        putHeader(prefix, p);
        putf(prefix, "zeroed", p != nullptr && zeroed(p, c[0] * c[1]));
        free(p);
    }
    void* p = malloc(100);
    put("usable_100", malloc_usable_size(p) >= 100);
    free(p);
}

struct alignas(64) CacheLine {
    char bytes[64];
};

void balancedSequence() {
    Delta d;
    {
        std::vector<void*> blocks;
        for (size_t n = 1; n < 5000; n = n * 3 + 1) blocks.push_back(malloc(n));
        for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = realloc(blocks[i], i * 7 + 1);
        blocks.push_back(calloc(3, 33));
        blocks.push_back(strdup("a string from the C library"));
        for (void* b : blocks) free(b);
    }
    auto* text = new std::string(1000, 'x');
    delete text;
    auto* lines = new CacheLine[3];
    put("aligned_new.aligned", reinterpret_cast<uintptr_t>(lines) % 64 == 0);
    delete[] lines;
    put("balanced.bytes_diff", static_cast<unsigned long long>(d.bytesDiff()));
    put("balanced.blocks_diff", static_cast<unsigned long long>(d.blocksDiff()));
}

void alignedFamily() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Delta d;
    struct Made {
        const char* name;
        void* block;
        size_t alignment;
    };
    void* viaPosix = nullptr;
    int rc = posix_memalign(&viaPosix, 64, 100);
    Made made[] = {
        {"posix_memalign", rc == 0 ? viaPosix : nullptr, 64},
        {"aligned_alloc", aligned_alloc(256, 512), 256},
        {"memalign", memalign(128, 100), 128},
        {"valloc", valloc(100), page},
        {"pvalloc", pvalloc(100), page},
    };
    for (Made& m : made) {
        bool ok = m.block != nullptr && reinterpret_cast<uintptr_t>(m.block) % m.alignment == 0 &&
                  malloc_usable_size(m.block) >= 100;
        if (m.block) std::memset(m.block, 0x5a, 100);
        putf(m.name, "ok", ok);
    }
    // One goes through realloc, the rest straight to free.
    made[2].block = realloc(made[2].block, 5000);
    put("memalign.realloc_kept",
        made[2].block != nullptr && static_cast<unsigned char*>(made[2].block)[99] == 0x5a);
    for (Made& m : made) free(m.block);
    put("aligned.bytes_diff", static_cast<unsigned long long>(d.bytesDiff()));
    put("aligned.blocks_diff", static_cast<unsigned long long>(d.blocksDiff()));
}

// Each of these fails and is reported on standard error; nothing is counted.
void overflowingSizes() {
    Delta d;
    // Through volatile so that the compiler cannot fold the calls away.
    volatile size_t huge = SIZE_MAX;
    put("overflow.malloc_null", malloc(huge) == nullptr);
    put("overflow.calloc_null", calloc(huge / 2, 3) == nullptr);
    void* p = malloc(16);
    std::memcpy(p, "still mine", 11);
    Delta afterHeld;
    put("overflow.realloc_null", realloc(opaque(p), huge) == nullptr);
    put("overflow.realloc_kept", std::strcmp(static_cast<char*>(p), "still mine") == 0);
    afterHeld.put("overflow_realloc");
    free(p);
    put("overflow.bytes_diff", static_cast<unsigned long long>(d.bytesDiff()));
}

// Threads started after start-up allocate, reallocate and free at once, and release blocks that
// another thread made. The accounting is read only while every thread is running its loop, so
// that the C library's own per-thread blocks (kept for reuse after a thread ends) stay outside.
void severalThreads() {
    const int kThreads = 4, kRounds = 5000, kHandedOver = 10;
    std::vector<void*> handedOver(kThreads * kHandedOver);
    for (void*& b : handedOver) b = malloc(48);
    std::atomic<int> ready{0}, done{0};
    std::atomic<bool> go{false}, leave{false}, bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                size_t n = 16 + static_cast<size_t>((i * 37 + t) % 4000);
                auto* p = static_cast<unsigned char*>(malloc(n));
                if (p == nullptr) {
                    bad = true;
                    continue;
                }
                p[0] = p[n - 1] = static_cast<unsigned char>(t);
                p = static_cast<unsigned char*>(realloc(p, n / 2 + 1));
                if (p == nullptr || p[0] != t) bad = true;
                free(p);
            }
            for (int i = 0; i < kHandedOver; ++i) {
                free(handedOver[static_cast<size_t>(t * kHandedOver + i)]);
            }
            ++done;
            while (!leave) std::this_thread::yield();
        });
    }
    while (ready < kThreads) std::this_thread::yield();
    Delta d;
    go = true;
    while (done < kThreads) std::this_thread::yield();
    long long blocksDiff = d.blocksDiff();
    unsigned long long blocks = d.blocksAllocated();
    leave = true;
    for (auto& th : threads) th.join();
    put("threads.ok", !bad);
    // With tracking, the blocks handed over show as released without being made in the window.
    put("threads.blocks_diff",
        static_cast<unsigned long long>(blocksDiff + (tracking ? kThreads * kHandedOver : 0)));
    put("threads.blocks_allocated", blocks);
}

}  // namespace

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    tracking = checkMemoryTrackingEnabled() != 0;
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    put("header_width", zl::alloc::kHeaderSize);
    singleBlocks();
    balancedSequence();
    alignedFamily();
    overflowingSizes();
    severalThreads();
    for (size_t i = 0; i < valueCount; ++i) {
        std::printf("%s=%llu\n", values[i].name, values[i].value);
    }
    return 0;
}
