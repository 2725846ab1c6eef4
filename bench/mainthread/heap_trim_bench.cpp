// The main thread's heap trim (malloc_trim), the pass that hands freed pages back to the system:
// what it holds the thread for. The heap is the one a burst leaves behind: range(0) blocks of
// 16 KiB freed, each kept apart from the next by a small block still held, so that each is a free
// block with whole pages in it that the trim walks to and gives back. The blocks are made and
// their pages touched again before every trim, outside the timing. worst_us: the longest trim.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace {

constexpr size_t kBlock = 16384;

void BM_HeapTrim(benchmark::State& state) {
    const auto blocks = static_cast<size_t>(state.range(0));
    std::vector<char*> freed(blocks), kept(blocks);
    std::chrono::steady_clock::duration worst{};
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < blocks; ++i) {
            freed[i] = static_cast<char*>(std::malloc(kBlock));
            std::memset(freed[i], 1, kBlock);
            kept[i] = static_cast<char*>(std::malloc(64));
        }
        for (char* p : freed) std::free(p);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        malloc_trim(0);
        worst = std::max(worst, std::chrono::steady_clock::now() - start);
        state.PauseTiming();
        for (char* p : kept) std::free(p);
        state.ResumeTiming();
    }
    state.counters["worst_us"] = std::chrono::duration<double, std::micro>(worst).count();
}
BENCHMARK(BM_HeapTrim)
    ->Arg(0)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
