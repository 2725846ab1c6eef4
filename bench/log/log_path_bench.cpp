// The log path of the service, from the producing thread to the bytes in the file: engine lines
// streamed through the log streaming thread to the hourly file, and hardware trace lines (the
// "BLK" side file) from the sending thread. Each iteration hands over a burst of lines and waits
// until the file holds them all; the time is what the whole path sustains, the CPU time what the
// producing thread spends.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "blk/blk_trace.h"
#include "log/global_log.h"
#include "log/log_streammer.h"
#include "platform/date_time.h"
#include "platform/text_format.h"

namespace {

using namespace varn;
namespace fs = std::filesystem;

constexpr int kBurst = 1000;
const std::string kLine = "[Node=1234] AutoOpenSession()->OK(Ses=98765, Scenario=\"Greeting\")";
const std::string kTrace = "SEND2BLK: [Hex=1600000000010100]";
constexpr char kTraceFormat[] =
    "Send CMGETNODESTATUS (OnOffLine) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]";

class FixedClock final : public platform::Clock {
public:
    platform::DateTime Now() const override { return {2026, 12, 17, 13, 30, 0, 0}; }
};

struct Rig {
    Rig() {
        folder = fs::temp_directory_path() / ("varn_log_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        GlobalLogSetup s;
        s.ProgramFolder = folder.string() + "/";
        s.ExeFileName = s.ModuleFileName = "X";
        s.SettingsFileName = (folder / "X.ini").string();
        s.Clock = &clock;
        CreateGlobalLog(s);
    }
    ~Rig() {
        FreeGlobalLog();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Waits until the file has grown by `bytes` since `from`.
    static void WaitForBytes(const fs::path& file, uintmax_t target) {
        std::error_code ec;
        while (fs::file_size(file, ec) < target || ec) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    FixedClock clock;
    fs::path folder;
};

// Engine lines through the streaming thread to the hourly file, the whole path; with queuedOnly
// the producing thread's part alone (queueing a burst), the wait for the file outside the timing.
// A file short of any line fails the run.
void StreamedLines(benchmark::State& state, bool queuedOnly) {
    Rig rig;
    TLogStreammer streamer;
    const fs::path file = rig.folder / "Logs/2026_12_17/13_X.log";
    uintmax_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) streamer.Enqueue(kLine, -1);
        if (queuedOnly) state.PauseTiming();
        expected += kBurst * (13 + kLine.size() + 2);
        Rig::WaitForBytes(file, expected);
        if (queuedOnly) state.ResumeTiming();
    }
    streamer.Stop();
    std::error_code ec;
    if (fs::file_size(file, ec) != expected || ec) state.SkipWithError("the hourly file is not what was streamed");
    state.SetItemsProcessed(state.iterations() * kBurst);
}
void BM_StreamedLinesToTheHourlyFile(benchmark::State& state) { StreamedLines(state, false); }
void BM_StreamedLinesQueued(benchmark::State& state) { StreamedLines(state, true); }
BENCHMARK(BM_StreamedLinesToTheHourlyFile)->UseRealTime();
BENCHMARK(BM_StreamedLinesQueued)->Iterations(400);

void BM_HardwareTraceLinesToTheSideFile(benchmark::State& state) {
    Rig rig;
    const fs::path file = rig.folder / "Logs/2026_12_17/BLK_13_X.log";
    uintmax_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) BlkTrace(kTrace);
        expected += kBurst * (13 + kTrace.size() + 2);
        Rig::WaitForBytes(file, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_HardwareTraceLinesToTheSideFile)->UseRealTime();

// Building one trace line as the channel commands do: Format against the C library's vsnprintf
// (the baseline: what Format did before it wrote the service's forms itself).
std::string WithCLibrary(const char* format, ...) __attribute__((format(VARN_PRINTF_FORMAT, 1, 2)));
std::string WithCLibrary(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(small, std::min(static_cast<size_t>(n), sizeof small - 1));
}

template <typename F>
void TraceLine(benchmark::State& state, F&& format) {
    int node = 0;
    for (auto _ : state) {
        std::string line = format("TBLK.ConnectPhraseEx [Node=%d, Len=%d, PlayOnes=%d, hndlr=%d]", node, 34, 1, 1);
        benchmark::DoNotOptimize(line);
        line = format("Send CMGETNODESTATUS (%s) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]",
                      "OnOffLine", node, "insWaitStatus", 3, 5000);
        benchmark::DoNotOptimize(line);
        node = (node + 1) % 7680;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
void BM_TraceLineFormat(benchmark::State& state) {
    TraceLine(state, [](const char* f, auto... a) { return Format(f, a...); });
}
void BM_TraceLineVsnprintf(benchmark::State& state) {
    TraceLine(state, [](const char* f, auto... a) { return WithCLibrary(f, a...); });
}
BENCHMARK(BM_TraceLineFormat);
BENCHMARK(BM_TraceLineVsnprintf);

// A channel command's trace line from its format to the side file: built as a string and then
// queued (the baseline, BlkTrace(Format(...))) against formatted on the stack by BlkTraceFormat;
// and a ready line queued alone (BlkTrace), its writing outside the timing. The CPU time is the
// sending thread's; a file short of any line fails the run.
template <typename Trace>
void TraceLinesToTheSideFile(benchmark::State& state, const std::string& one, Trace&& trace, bool queuedOnly = false) {
    Rig rig;
    const fs::path file = rig.folder / "Logs/2026_12_17/BLK_13_X.log";
    uintmax_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) trace(1234);
        if (queuedOnly) state.PauseTiming();
        FlushQueuedLogLines();
        expected += kBurst * (13 + one.size() + 2);
        if (queuedOnly) state.ResumeTiming();
    }
    std::error_code ec;
    if (fs::file_size(file, ec) != expected || ec) state.SkipWithError("the side file is not what was traced");
    state.SetItemsProcessed(state.iterations() * kBurst);
}
const std::string kFormatted = Format(kTraceFormat, 1234, "insWaitStatus", 3, 5000);
void BM_TraceLinesBuiltThenQueued(benchmark::State& state) {
    TraceLinesToTheSideFile(state, kFormatted,
                            [](int node) { BlkTrace(Format(kTraceFormat, node, "insWaitStatus", 3, 5000)); });
}
void BM_TraceLinesFormattedOnTheStack(benchmark::State& state) {
    TraceLinesToTheSideFile(state, kFormatted,
                            [](int node) { BlkTraceFormat(kTraceFormat, node, "insWaitStatus", 3, 5000); });
}
void BM_TraceLinesQueued(benchmark::State& state) {
    TraceLinesToTheSideFile(state, kTrace, [](int) { BlkTrace(kTrace); }, true);
}
BENCHMARK(BM_TraceLinesBuiltThenQueued);
BENCHMARK(BM_TraceLinesFormattedOnTheStack);
BENCHMARK(BM_TraceLinesQueued)->Iterations(400);

}  // namespace
