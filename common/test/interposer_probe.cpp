// A program on the process frame, run by frame_test with allocation tracking on and off: it
// exercises the exported allocation entry points and prints what the headers and the memory
// accounting said, one "name=value" line each. Values are gathered first and printed at the end
// so that stdio's own allocations do not disturb the measurements.
//
//   interposer_probe                 the entry points, their headers and the accounting
//   interposer_probe oom HOW         failing allocations with standard error closed (HOW "closed")
//                                    or a pipe without a reader ("pipe"; "pipe-blocked" with
//                                    SIGPIPE blocked, "pipe-pending" with one already pending)
//   interposer_probe foreign LIB     blocks made by the C library itself, past the frame, and by
//                                    LIB opened with RTLD_DEEPBIND, released through the frame
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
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

// The C library's own names, which the frame exports as well.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);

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

// No bytes asked for: a block, as the C library gives one, whatever the other factor; and
// nothing counted beyond the header.
void zeroProductCalloc() {
    volatile size_t huge = SIZE_MAX;
    void* a = calloc(0, huge);
    void* b = calloc(huge, 0);
    put("calloc_0_max.nonnull", a != nullptr);
    put("calloc_max_0.nonnull", b != nullptr);
    free(a);
    free(b);
    uint64_t peak = zl::memoryStats().peakBytes;
    Delta d;
    void* c = calloc(0, size_t{64} << 20);
    d.put("calloc_0_64m");
    putHeader("calloc_0_64m", c);
    put("calloc_0_64m.peak_rise_small", zl::memoryStats().peakBytes - peak < (1u << 20));
    free(c);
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
    zeroProductCalloc();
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
    // Alignments that are not powers of two: the C library behind us rounds them up as memalign
    // does, and tracking must not change that answer.
    bool oddAccepted = true;
    for (volatile size_t alignment : {0, 3, 24, 48, 100}) {
        size_t rounded = 1;
        while (rounded < alignment) rounded <<= 1;
        void* p = aligned_alloc(alignment, 100);
        oddAccepted = oddAccepted && p != nullptr && reinterpret_cast<uintptr_t>(p) % rounded == 0;
        if (p) std::memset(p, 0x5a, 100);
        free(p);
    }
    put("aligned_alloc_odd.ok", oddAccepted);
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
                free(handedOver[static_cast<size_t>(t) * kHandedOver + static_cast<size_t>(i)]);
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

bool sigpipeIn(int (*read)(sigset_t*)) {
    sigset_t set;
    read(&set);
    return sigismember(&set, SIGPIPE) == 1;
}
int blockedSet(sigset_t* set) {
    return pthread_sigmask(SIG_BLOCK, nullptr, set);
}

// Every allocation entry point asked for more than there can be, with the out-of-memory line
// going nowhere: each must come back with errno ENOMEM, and the process must live on.
int outOfMemory(const std::string& how) {
    if (how == "closed") {
        close(2);
    } else {
        int fds[2];
        if (pipe(fds) != 0) return 2;
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        signal(SIGPIPE, SIG_DFL);
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        if (how == "pipe-blocked" || how == "pipe-pending") {
            pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
        }
        if (how == "pipe-pending") raise(SIGPIPE);
    }
    volatile size_t huge = SIZE_MAX;
    void* held = malloc(16);
    struct Case {
        const char* name;
        void* (*call)(size_t huge, void* held);
    };
    const Case cases[] = {
        {"malloc", [](size_t n, void*) { return malloc(n); }},
        {"calloc", [](size_t n, void*) { return calloc(n / 2, 3); }},
        {"realloc", [](size_t n, void* p) { return realloc(opaque(p), n); }},
        {"aligned_alloc", [](size_t n, void*) { return aligned_alloc(64, n - 128); }},
        {"memalign", [](size_t n, void*) { return memalign(64, n - 128); }},
        {"valloc", [](size_t n, void*) { return valloc(n - 128); }},
        {"pvalloc", [](size_t n, void*) { return pvalloc(n - 128); }},
        {"__libc_malloc", [](size_t n, void*) { return __libc_malloc(n); }},
    };
    for (const Case& c : cases) {
        errno = 0;
        void* p = c.call(huge, held);
        putf(c.name, "null", p == nullptr);
        putf(c.name, "errno", static_cast<unsigned long long>(errno));
    }
    void* out = nullptr;
    put("posix_memalign.rc", static_cast<unsigned long long>(posix_memalign(&out, 64, huge - 128)));
    free(held);
    put("sigpipe.blocked", sigpipeIn(blockedSet));
    put("sigpipe.pending", sigpipeIn(sigpending));
    return 0;
}

// Blocks that never passed through the frame, handed to its free, realloc and usable-size query:
// each goes uncounted to the C library, whose heap stays sound.
using AllocateFn = void* (*)(size_t);
using AlignedFn = void* (*)(size_t, size_t);
using StrdupFn = char* (*)(const char*);

bool fillAndCheck(void* block, size_t size, unsigned char value) {
    if (block == nullptr) return false;
    auto* b = static_cast<unsigned char*>(block);
    std::memset(b, value, size);
    for (size_t i = 0; i < size; ++i) {
        if (b[i] != value) return false;
    }
    return true;
}

// Grows the block through the frame's realloc and releases it through its free.
bool releasedThroughTheFrame(void* block, size_t size) {
    if (!fillAndCheck(block, size, 0xa5) || malloc_usable_size(block) < size) return false;
    auto* grown = static_cast<unsigned char*>(realloc(block, size * 2 + 4096));
    bool kept = grown != nullptr && (size == 0 || (grown[0] == 0xa5 && grown[size - 1] == 0xa5));
    free(grown);
    return kept;
}

// The C library's heap after all that: many blocks made, filled, checked and released.
bool heapSound() {
    std::vector<unsigned char*> blocks;
    bool ok = true;
    for (size_t i = 0; i < 400; ++i) {
        size_t n = 8 + (i * 37) % 700;
        auto* b = static_cast<unsigned char*>(malloc(n));
        ok = ok && fillAndCheck(b, n, static_cast<unsigned char>(i));
        blocks.push_back(b);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        size_t n = 8 + (i * 37) % 700;
        for (size_t j = 0; j < n; ++j) ok = ok && blocks[i][j] == static_cast<unsigned char>(i);
        free(blocks[i]);
    }
    return ok;
}

int foreignBlocks(const char* library) {
    auto libcMalloc = reinterpret_cast<AllocateFn>(dlsym(RTLD_NEXT, "__libc_malloc"));
    auto libcMemalign = reinterpret_cast<AlignedFn>(dlsym(RTLD_NEXT, "__libc_memalign"));
    void* direct = dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!libcMalloc || !libcMemalign || !direct) {
        std::fprintf(stderr, "cannot reach the C library or %s: %s\n", library, dlerror());
        return 2;
    }
    auto directMalloc = reinterpret_cast<AllocateFn>(dlsym(direct, "direct_malloc"));
    auto directMemalign = reinterpret_cast<AlignedFn>(dlsym(direct, "direct_memalign"));
    auto directStrdup = reinterpret_cast<StrdupFn>(dlsym(direct, "direct_strdup"));
    if (!directMalloc || !directMemalign || !directStrdup) return 2;
    // The program's own __libc_malloc stands in front of the C library's.
    put("libc_names.ours",
        dlsym(RTLD_DEFAULT, "__libc_malloc") != reinterpret_cast<void*>(libcMalloc));

    Delta d;
    put("libc_malloc.released", releasedThroughTheFrame(libcMalloc(100), 100));
    put("libc_malloc_0.released", releasedThroughTheFrame(libcMalloc(0), 0));
    put("libc_memalign.released", releasedThroughTheFrame(libcMemalign(64, 100), 100));
    put("libc_malloc_1m.released", releasedThroughTheFrame(libcMalloc(1 << 20), 1 << 20));
    put("deepbind_malloc.released", releasedThroughTheFrame(directMalloc(100), 100));
    put("deepbind_memalign.released", releasedThroughTheFrame(directMemalign(256, 300), 300));
    char* text = directStrdup("made by the C library");
    put("deepbind_strdup.kept", text != nullptr && std::strcmp(text, "made by the C library") == 0);
    free(text);
    void* plain = directMalloc(48);
    free(plain);

    // The frame's blocks through the C library's names, and the other way round. The guard
    // after the released block shows whether that release damaged its neighbour.
    void* ours = malloc(100);
    auto* guard = static_cast<unsigned char*>(malloc(100));
    std::memset(guard, 0x3c, 100);
    __libc_free(ours);
    void* next = malloc(92);
    std::memset(next, 0xff, 92);
    bool guardKept = true;
    for (int i = 0; i < 100; ++i) guardKept = guardKept && guard[i] == 0x3c;
    put("libc_free_of_ours.guard_kept", guardKept);
    free(next);
    free(guard);
    void* viaLibc = __libc_realloc(__libc_malloc(10), 1000);
    put("libc_realloc.nonnull", viaLibc != nullptr);
    free(viaLibc);

    put("foreign.bytes_diff", static_cast<unsigned long long>(d.bytesDiff()));
    put("foreign.blocks_diff", static_cast<unsigned long long>(d.blocksDiff()));
    put("foreign.heap_sound", heapSound());
    return 0;
}

void printValues() {
    for (size_t i = 0; i < valueCount; ++i) {
        std::printf("%s=%llu\n", values[i].name, values[i].value);
    }
}

}  // namespace

int zl_main(int argc, char** argv) {
    zl_installOutOfMemoryCatcher(argc, argv);
    tracking = checkMemoryTrackingEnabled() != 0;
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::string mode = argc > 1 ? argv[1] : "";
    // Whether the C library's malloc debugging library runs behind the frame.
    put("malloc_debug_loaded", dlopen("libc_malloc_debug.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr);
    if (mode == "oom" && argc > 2) {
        int status = outOfMemory(argv[2]);
        printValues();
        return status;
    }
    if (mode == "foreign" && argc > 2) {
        int status = foreignBlocks(argv[2]);
        printValues();
        return status;
    }
    put("header_width", zl::alloc::kHeaderSize);
    singleBlocks();
    balancedSequence();
    alignedFamily();
    overflowingSizes();
    severalThreads();
    printValues();
    return 0;
}
