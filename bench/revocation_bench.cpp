// What loading a revocation file of 100,000 entries costs a component: reading the file through
// one descriptor, parsing it and verifying its signature, in CPU time beside reading the same
// bytes alone; and, once, the wall time and the peak of live heap bytes against the budget a
// component has for it (100 ms, 8 MiB), printed as RESULT and TARGET lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "zlidentity/identity_file.h"
#include "zlidentity/revocation.h"

namespace {

namespace management = com::zelto::management;

// Live and peak heap bytes of the C++ allocations (every container the loader builds).
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

constexpr uint32_t kEntries = 100000;

// 100,000 revoked keys: the largest list in bytes and in memory that 100,000 entries make.
const std::string& listPath() {
    static const std::string path = [] {
        management::RevocationList list;
        list.number = 1;
        for (uint32_t i = 0; i < kEntries; ++i) {
            management::IdentityKey key{};
            for (int b = 0; b < 4; ++b) key[b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
            key[31] = 0x5a;
            list.keys.push_back(key);
        }
        const std::string bytes =
            management::signRevocationList(list, management::AuthorityKeyPair::generate());
        char name[] = "/tmp/zl-revocation-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        ::close(fd);
        std::atexit([] { ::unlink(listPath().c_str()); });
        return std::string(name);
    }();
    return path;
}

void BM_LoadRevocationFile(benchmark::State& state) {
    const std::string& path = listPath();
    for (auto _ : state) {
        const management::RevocationFile file = management::readRevocationFile(path);
        benchmark::DoNotOptimize(file.lists.data());
    }
}
BENCHMARK(BM_LoadRevocationFile)->Arg(kEntries)->Unit(benchmark::kMillisecond);

// The same file's bytes read into memory, nothing more: what any loader pays.
void BM_ReadFileBaseline(benchmark::State& state) {
    const std::string& path = listPath();
    std::vector<char> buffer(16u << 20);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = 0;
        std::size_t total = 0;
        while ((got = ::read(fd, buffer.data() + total, buffer.size() - total)) > 0) {
            total += static_cast<std::size_t>(got);
        }
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadFileBaseline)->Arg(kEntries)->Unit(benchmark::kMillisecond);

// One load, measured for the budget: the best wall time of five, and the peak heap above what
// was live before it.
void reportBudget() {
    const std::string& path = listPath();
    double best = 1e9;
    std::size_t peak = 0;
    for (int run = 0; run < 5; ++run) {
        const std::size_t before = liveBytes.load();
        peakBytes.store(before);
        const auto start = std::chrono::steady_clock::now();
        {
            const management::RevocationFile file = management::readRevocationFile(path);
            benchmark::DoNotOptimize(file.lists.data());
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        peak = std::max(peak, peakBytes.load() - before);
    }
    const double mib = static_cast<double>(peak) / (1024.0 * 1024.0);
    std::printf("RESULT revocation-load-100000-wall %.4g 100 %.3f ms budget of 100 ms\n", best,
                best / 100.0);
    std::printf("TARGET revocation-load-100000-wall 1\n");
    std::printf("RESULT revocation-load-100000-peak-heap %.4g 8 %.3f MiB budget of 8 MiB\n", mib,
                mib / 8.0);
    std::printf("TARGET revocation-load-100000-peak-heap 1\n");
}

}  // namespace

void* operator new(std::size_t size) {
    // The size is kept in front of the block, so that delete knows what it frees.
    void* block = std::malloc(size + 16);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t live = liveBytes.fetch_add(size) + size;
    std::size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(block) + 16;
}

void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - 16;
    liveBytes.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

// bench/run runs the binary five times, writing "<name>-<run>.json": the budget rows come from
// the first run only, so that the report shows each once. Run alone, the binary prints them.
bool firstRun(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_out=", 0) == 0) {
            return arg.size() >= 7 && arg.compare(arg.size() - 7, 7, "-1.json") == 0;
        }
    }
    return true;
}

int main(int argc, char** argv) {
    const bool printBudget = firstRun(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (printBudget) reportBudget();
    return 0;
}
