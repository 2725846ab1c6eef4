// The log path of the service, from the producing thread to the bytes in the file: engine lines
// streamed through the log streaming thread to the hourly file, and hardware trace lines (the
// "BLK" side file) from the sending thread. Each iteration hands over a burst of lines and waits
// until the file holds them all; the time is what the whole path sustains, the CPU time what the
// producing thread spends.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "blk/blk_trace.h"
#include "log/global_log.h"
#include "log/log_streammer.h"
#include "platform/date_time.h"

namespace {

using namespace varn;
namespace fs = std::filesystem;

constexpr int kBurst = 1000;
const std::string kLine = "[Node=1234] AutoOpenSession()->OK(Ses=98765, Scenario=\"Greeting\")";
const std::string kTrace = "SEND2BLK: [Hex=1600000000010100]";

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

void BM_StreamedLinesToTheHourlyFile(benchmark::State& state) {
    Rig rig;
    TLogStreammer streamer;
    const fs::path file = rig.folder / "Logs/2026_12_17/13_X.log";
    uintmax_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) streamer.Enqueue(kLine, -1);
        expected += kBurst * (13 + kLine.size() + 2);
        Rig::WaitForBytes(file, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_StreamedLinesToTheHourlyFile)->UseRealTime();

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

}  // namespace
