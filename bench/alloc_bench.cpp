// The cost of the allocation interposer: malloc/free pairs of 16 to 4096 bytes through its core
// with tracking off and on, against the C library's allocator called directly, in one run.
//
// This program is not linked with the interposer itself, so the C library's allocator is the
// process's; the two core instances resolve it as their next allocator, exactly as the programs'
// interposer does. Every variant is reached through one out-of-line function, as the exported
// entry points are. Results are compared by bench/run (the Libc benchmark is the peer).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/single_threaded.h>

#include <cstdio>
#include <cstdlib>

#include "interposer_core.h"
#include "zlcommon.h"
#include "zlcommon/memory_counters.h"

namespace {

template <int Tracking>
struct BenchPolicy {
    static void* lookup(const char* name) {
        void* f = dlsym(RTLD_NEXT, name);
        return f ? f : dlsym(RTLD_DEFAULT, name);
    }
    static bool isOwnEntry(const char*, void*) { return false; }
    static int trackingEnabled() { return Tracking; }
    static void countAllocated(size_t n) { zl::accounting::allocated(n); }
    static void countFreed(size_t n) { zl::accounting::freed(n); }
    static void outOfMemory() { zl_outOfMemory(); }
    [[noreturn]] static void fail() { std::abort(); }
};

using TrackingOff = zl::alloc::Interposer<BenchPolicy<0>>;
using TrackingOn = zl::alloc::Interposer<BenchPolicy<1>>;

__attribute__((noinline)) void* libcMalloc(size_t n) {
    return std::malloc(n);
}
__attribute__((noinline)) void libcFree(void* p) {
    std::free(p);
}
__attribute__((noinline)) void* offMalloc(size_t n) {
    return TrackingOff::malloc(n);
}
__attribute__((noinline)) void offFree(void* p) {
    TrackingOff::free(p);
}
__attribute__((noinline)) void* onMalloc(size_t n) {
    return TrackingOn::malloc(n);
}
__attribute__((noinline)) void onFree(void* p) {
    TrackingOn::free(p);
}

template <void* (*Malloc)(size_t), void (*Free)(void*)>
void pairs(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = Malloc(size);
        benchmark::DoNotOptimize(p);
        Free(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    TrackingOff::lookupNextMallocs();
    TrackingOn::lookupNextMallocs();
    const long sizes[] = {16, 64, 256, 1024, 4096};
    // Interleaved by size, so that drifts of a shared machine touch all three alike.
    for (long size : sizes) {
        benchmark::RegisterBenchmark("BM_LibcDirect", pairs<libcMalloc, libcFree>)->Arg(size);
        benchmark::RegisterBenchmark("BM_TrackingOff", pairs<offMalloc, offFree>)->Arg(size);
        benchmark::RegisterBenchmark("BM_TrackingOn", pairs<onMalloc, onFree>)->Arg(size);
        std::printf("TARGET BM_TrackingOff/%ld 1.05\nTARGET BM_TrackingOn/%ld 1.30\n", size, size);
    }
    std::printf("single-threaded accounting path: %s\n", __libc_single_threaded ? "yes" : "no");
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("single-threaded accounting path after the run: %s\n",
                __libc_single_threaded ? "yes" : "no");
    benchmark::Shutdown();
    return 0;
}
