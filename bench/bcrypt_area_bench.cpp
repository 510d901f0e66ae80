// What a realmkeep run spends on libxcrypt's 32 KiB work area around its one bcrypt hash at
// cost 5: the area mapped and faulted in page by page as the hash and the erasure after it
// touch them (as realmkeep does), mapped with all its pages populated in one call, or taken
// from the heap and zeroed. Each iteration is one run's worth: the area made, one hash, the area
// released. The heap area is the baseline the other two are compared with.
#include <crypt.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <new>

#include <benchmark/benchmark.h>

namespace {

const char kSalt[] = "abcdefghijklmnop";

void hashInto(benchmark::State& state, struct crypt_data* area) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2y$", 5, kSalt, sizeof kSalt - 1, setting, sizeof setting)) {
        state.SkipWithError("crypt_gensalt_rn failed");
        return;
    }
    benchmark::DoNotOptimize(crypt_rn("secret password", setting, area, sizeof *area));
}

void mapped(benchmark::State& state, int extraFlags) {
    for (auto _ : state) {
        void* area = mmap(nullptr, sizeof(struct crypt_data), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
        if (area == MAP_FAILED) throw std::bad_alloc();
        hashInto(state, static_cast<struct crypt_data*>(area));
        munmap(area, sizeof(struct crypt_data));
    }
}

void BM_AreaPopulated(benchmark::State& state) {
    mapped(state, MAP_POPULATE);
}
void BM_AreaFaultedIn(benchmark::State& state) {
    mapped(state, 0);
}
void BM_AreaOnTheHeapBaseline(benchmark::State& state) {
    for (auto _ : state) {
        auto area = std::make_unique<struct crypt_data>();
        hashInto(state, area.get());
    }
}

BENCHMARK(BM_AreaPopulated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AreaFaultedIn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AreaOnTheHeapBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
