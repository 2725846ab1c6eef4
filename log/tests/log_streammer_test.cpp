/*
 * Exercises the log streamer, which passes lines to the configuration clients' output and to the
 * program-wide file log. Some cases call Deliver directly, others queue lines with Enqueue and let
 * the streamer's own thread deliver them. A recorder stands in for the clients, so tests compare
 * what it received with what the log file holds. Since delivery of queued lines is asynchronous, a
 * test first waits for the expected count or calls Stop, and only then reads the results.
 */
#include "log/log_streammer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "log/global_log.h"
#include "log_test_support.h"

using namespace varn;
using namespace varn::testing;

namespace {

class Recorder final : public ConfigClientsLogOutput {
public:
    void SendLogLine(std::string_view text, int32_t target) override {
        std::lock_guard lock(m);
        lines.emplace_back(std::string(text), target);
    }
    // Takes the lock because tests poll the count while the streamer's thread is still appending.
    size_t Count() {
        std::lock_guard lock(m);
        return lines.size();
    }
    std::mutex m;
    std::vector<std::pair<std::string, int32_t>> lines;
};

class LogStreammer : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalLogSetup s;
        s.ProgramFolder = dir.path();
        s.ExeFileName = s.ModuleFileName = "X.exe";
        s.SettingsFileName = dir / "X.ini";
        s.Clock = &clock;
        CreateGlobalLog(s);
        SetLogLevel(255);
    }
    void TearDown() override {
        FreeGlobalLog();
        // The level is static and outlives the fixture, so a test that left it at 0 would
        // otherwise affect the next one.
        SetLogLevel(255);
    }
    // Stands in for the owner's LogLevel setting.
    static inline std::atomic<uint8_t> logLevel{255};
    // Static, like the check below, so that &FileLoggingOn is a plain function pointer that needs
    // no fixture object.
    static void SetLogLevel(uint8_t level) { logLevel = level; }
    static bool FileLoggingOn() { return logLevel != 0; }
    std::string LogFile() { return dir / "Logs/2026_12_17/13_X.exe.log"; }
    TempFolder dir;
    FakeClock clock;
    Recorder recorder;
};

TEST_F(LogStreammer, DeliverFeedsTheClientsAndTheFileUnlessLogLevelIsZero) {
    TLogStreammer s(&FileLoggingOn);
    s.Deliver("[System] no clients yet", -1);
    s.SetConfigClientsOutput(&recorder);
    s.Deliver("[System] to all", -1);
    s.Deliver("[CFGServer] to one", 7);
    SetLogLevel(0);
    s.Deliver("[System] clients only", -1);
    s.SetConfigClientsOutput(nullptr);
    s.Deliver("[System] nobody", -1);
    // The first line came before an output was set and the last after it was cleared, so neither
    // is here. Level 0 does not hold back "clients only", which is missing only from the file.
    EXPECT_EQ(recorder.lines, (std::vector<std::pair<std::string, int32_t>>{
                                  {"[System] to all", -1}, {"[CFGServer] to one", 7}, {"[System] clients only", -1}}));
    EXPECT_EQ(Read(LogFile()),
              "13:59:59.999 [System] no clients yet\r\n13:59:59.999 [System] to all\r\n"
              "13:59:59.999 [CFGServer] to one\r\n");
    // Lines that bypass the stream are written whatever the level.
    EXPECT_TRUE(LogWritePrefixed("trace", "BLK"));
    EXPECT_EQ(Read(dir / "Logs/2026_12_17/BLK_13_X.exe.log"), "13:59:59.999 trace\r\n");
}

TEST_F(LogStreammer, LinesFromManyThreadsArriveInOrderPerProducer) {
    TLogStreammer s;
    s.SetConfigClientsOutput(&recorder);
    const int threads = 4, each = 250;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&, t] {
            // The thread number is both the text's first part and the target, so the check can
            // rebuild each text from the target alone: the fifth line of thread 2 is "2:4" with
            // target 2.
            for (int i = 0; i < each; ++i) s.Enqueue(std::to_string(t) + ":" + std::to_string(i), t);
        });
    for (auto& p : producers) p.join();
    // The loop below reads the recorder's lines without its lock, which is sound only once all
    // 1000 have arrived.
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == threads * each; }));
    std::map<int32_t, int> next;
    for (const auto& [text, target] : recorder.lines) {
        // A target not seen before starts at 0 in the map. Lines of different threads may
        // interleave freely; a gap, a repeat or a swap within one thread fails here.
        EXPECT_EQ(text, std::to_string(target) + ":" + std::to_string(next[target]));
        ++next[target];
    }
    s.Stop();
    // Every line reached the file as well, in the order it was streamed.
    std::string content = Read(LogFile());
    size_t lines = 0;
    for (char c : content) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<size_t>(threads * each));
    // The time prefix "13:59:59.999 " is 13 characters long, so this compares exactly the first
    // line of the file with the first one recorded.
    EXPECT_EQ(content.substr(0, 13 + recorder.lines[0].first.size()), "13:59:59.999 " + recorder.lines[0].first);
}

TEST_F(LogStreammer, StopDeliversEverythingQueuedBeforeIt) {
    TLogStreammer s;
    s.SetConfigClientsOutput(&recorder);
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) s.Enqueue("[Service] closing " + std::to_string(i), -1);
    s.Stop();
    ASSERT_EQ(recorder.Count(), static_cast<size_t>(kLines));
    EXPECT_EQ(recorder.lines.back().first, "[Service] closing " + std::to_string(kLines - 1));
}

// A burst whose texts outgrow what the queue keeps between batches, then lines after it: each
// arrives whole, in order and with its target.
TEST_F(LogStreammer, ABurstPastTheKeptBuffersAndTheLinesAfterItArriveWhole) {
    TLogStreammer s;
    s.SetConfigClientsOutput(&recorder);
    std::vector<std::pair<std::string, int32_t>> sent;
    auto send = [&](std::string text, int32_t target) {
        s.Enqueue(text, target);
        sent.emplace_back(std::move(text), target);
    };
    // About 600 KB of text in all. The number in front makes each text unique, and i % 5 - 1 runs
    // through the targets -1 to 3.
    for (int i = 0; i < 600; ++i) send(std::to_string(i) + std::string(1000, 'x'), i % 5 - 1);
    // Waiting here lets the burst drain completely, so the three lines that follow meet a queue
    // that has already been emptied.
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == sent.size(); }));
    for (int i = 0; i < 3; ++i) send("[System] after " + std::to_string(i), i);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == sent.size(); }));
    s.Stop();
    EXPECT_EQ(recorder.lines, sent);
}

TEST_F(LogStreammer, DequeueTimesOutWhenEmptyAndStopDropsTheRest) {
    // Held by pointer so that the test can destroy the streamer partway and then look at the file.
    auto s = std::make_unique<TLogStreammer>();
    s->Stop();  // the body has returned: nothing takes entries any more
    std::string text;
    int32_t target = 0;
    EXPECT_FALSE(s->Dequeue(text, target, 20));
    s->Enqueue("kept", 3);
    ASSERT_TRUE(s->Dequeue(text, target, 1000));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(target, 3);
    s->Enqueue("dropped", -1);
    s.reset();  // stopping again is harmless
    // No file at all shows that neither the line taken by hand nor the dropped one was ever
    // delivered.
    EXPECT_FALSE(platform::FileExists(LogFile()));
}

// The service's shape under load: producers stream plain lines while another thread queues BLK
// lines for the side file, both files being moved away now and then. Every line of both kinds
// lands in one of the files of its kind; none is lost.
TEST_F(LogStreammer, StreamedAndPrefixedLinesAtOnceAreAllWritten) {
    namespace fs = std::filesystem;
    const std::string folder = dir / "Logs/2026_12_17/";
    TLogStreammer s;
    constexpr int kProducers = 3, kEach = 4000, kBlk = 12000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) s.Enqueue("[Service] line " + std::to_string(t), -1);
            ++done;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kBlk; ++i) LogWritePrefixedQueued("trace", "BLK");
        ++done;
    });
    int moves = 0;
    auto count = [&](std::string_view kind) {
        size_t lines = 0;
        // Moved files keep their beginning, as in "13_X.exe.log.4", so they still count.
        // "BLK_13_X.exe.log" does not start with "13_", which keeps the two kinds apart.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with(kind))
                for (char c : Read(e.path().string())) lines += c == '\n';
        return lines;
    };
    while (done.load() < kProducers + 1) {
        if (moves < 20) {
            std::error_code ec;
            // Each pass uses two numbers, so the limit of 20 allows ten passes and no target name
            // repeats. The error code absorbs a rename of a file that does not exist yet, and that
            // attempt still uses up its number.
            for (const char* name : {"13_X.exe.log", "BLK_13_X.exe.log"})
                fs::rename(folder + name, folder + name + "." + std::to_string(moves++), ec);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& th : threads) th.join();
    // The flush covers the queued BLK lines, which are therefore counted once without waiting.
    // Streamed lines go through the streamer's own queue, so their count is polled until it
    // reaches 3 * 4000 = 12000.
    FlushQueuedLogLines();
    EXPECT_TRUE(WaitFor([&] { return count("13_") == static_cast<size_t>(kProducers * kEach); }))
        << count("13_") << " of " << kProducers * kEach << " streamed lines";
    EXPECT_EQ(count("BLK_"), static_cast<size_t>(kBlk));
}

}  // namespace
