// The system timers' 50 ms walk over the scenario sessions' timers, which holds the timers' lock
// (and so every session setting or killing a timer, on the main thread among others) for its
// whole length: range(0) timers, one per session, none of them due. worst_us: the longest walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "services/system_timers.h"

namespace {

using namespace varn;

void BM_SystemTimersPass(benchmark::State& state) {
    tSystemTimers::Options options;
    options.StartThread = false;
    options.TickCount = [] { return 1000u; };
    tSystemTimers timers(options);
    for (int32_t session = 1; session <= state.range(0); ++session) {
        uint32_t id = 0;
        int32_t error = 0;
        timers.SetTimer(&id, session, &error, 5000, false);
    }
    std::chrono::steady_clock::duration worst{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(timers.Pass());
        worst = std::max(worst, std::chrono::steady_clock::now() - start);
    }
    state.counters["worst_us"] = std::chrono::duration<double, std::micro>(worst).count();
}
BENCHMARK(BM_SystemTimersPass)
    ->Arg(768)
    ->Arg(7680)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
