// The main thread in this process: its task queue, the internal tasks, failures in tasks and in
// the other steps of a pass, and the stop that drains the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "log/global_log.h"
#include "mainthread/link_envelope.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "transport/tpkt_server_wrapper.h"
#include "platform/tests/wait_for.h"
#include "platform/wire.h"
#include "settings/settings.h"
#include "recording_parts.h"
#include "service_testing.h"

using namespace varn;
using namespace varn::testing;

namespace {

class MainThreadTest : public ::testing::Test {
protected:
    void Start(uint32_t heapTrimIntervalMs = 60000) {
        MainThreadSetup setup = folder.Setup(&log);
        setup.Parts.Config = &config;
        setup.Parts.Sessions = &sessions;
        setup.HeapTrimIntervalMs = heapTrimIntervalMs;
        ASSERT_TRUE(folder.StartListening(thread, log, [&] { return std::make_unique<TRoruduzuvUdivozuMainThread>(setup); }))
            << log.All();
    }
    void TearDown() override {
        if (!thread) return;
        thread->Terminate();
        thread->WaitFor();
        thread.reset();
    }
    void PostInternal(const std::string& data) {
        thread->AddTask(data.data(), static_cast<uint32_t>(data.size()), TaskRec::kInternal);
    }
    // Waits until every task queued so far has run.
    bool Sync(int32_t marker = -77) {
        thread->PostCfgText(marker, "sync");
        for (int i = 0; i < 500; ++i) {
            for (const auto& t : config.Texts())
                if (t.Id == marker) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TestProgramFolder folder{"mainthread"};
    LogCapture log;
    RecordingConfig config;
    RecordingSessions sessions;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
};

}  // namespace

TEST_F(MainThreadTest, StartUpLinesFolderAndSettingsFile) {
    Start();
    EXPECT_TRUE(log.WaitFor("[System] Program version: 2.15.101.0"));
    EXPECT_TRUE(log.WaitFor("[System] Setting current directory to " + folder.Folder() + ": OK"));
    const int port = CurrentSettings().ConfigIPPort;
    EXPECT_EQ(log.Count("[CFGServer] Starting config server on port " + std::to_string(port) + ": OK"), 1u)
        << log.All();
    EXPECT_TRUE(std::filesystem::is_directory(folder.Folder() + "Scenarios"));
    EXPECT_TRUE(std::filesystem::exists(folder.SettingsFile()));
    EXPECT_TRUE(thread->IsRunning());

    // The configuration server's wrapper is kept: the same port again returns at once, another
    // port is started in the same object.
    tTPKTServerWrapper* server = thread->ConfigServer();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(thread->StartConfigServer(port));
    EXPECT_EQ(thread->ConfigServer(), server);
    // (a free port may be taken by another process before the bind: then another one)
    int other = FreePort();
    for (int attempt = 1; attempt < 5 && !thread->StartConfigServer(other); ++attempt) other = FreePort();
    EXPECT_EQ(thread->ConfigServer(), server);
    EXPECT_TRUE(server->Active());
    EXPECT_EQ(server->Port(), other);
}

TEST_F(MainThreadTest, StreamedLinesReachTheLogFileUnlessTheLogLevelIsZero) {
    GlobalLogSetup logSetup;
    logSetup.ProgramFolder = folder.Folder();
    logSetup.ExeFileName = logSetup.ModuleFileName = "level_" + std::to_string(getpid());
    CreateGlobalLog(logSetup);
    Start();
    const SettingsRecord saved = CurrentSettings();
    thread->LogStreamer().Deliver("[Test] with the level at 255", -1);
    SettingsRecord quiet = saved;
    quiet.LogLevel = 0;
    UpdateSettings(quiet);
    thread->LogStreamer().Deliver("[Test] with the level at 0", -1);
    UpdateSettings(saved);
    FreeGlobalLog();
    std::string written;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder.Folder() + "Logs"))
        if (e.is_regular_file() && e.path().filename().string().find("BLK_") != 0) {
            std::ifstream in(e.path(), std::ios::binary);
            written += std::string(std::istreambuf_iterator<char>(in), {});
        }
    EXPECT_NE(written.find("[Test] with the level at 255"), std::string::npos) << written;
    EXPECT_EQ(written.find("[Test] with the level at 0"), std::string::npos) << written;
    EXPECT_TRUE(log.WaitFor("[Test] with the level at 0"));  // the clients still get it
}

TEST_F(MainThreadTest, TasksFromManyThreadsRunInOrderOnTheMainThread) {
    Start();
    constexpr int kThreads = 6, kEach = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) thread->PostCfgText(t * 100000 + i, std::to_string(i));
        });
    for (auto& p : producers) p.join();
    ASSERT_TRUE(Sync());
    std::map<int, int> next;
    std::thread::id performer = config.Texts().front().Thread;
    EXPECT_NE(performer, std::this_thread::get_id());
    size_t count = 0;
    for (const CfgText& t : config.Texts()) {
        if (t.Id < 0) continue;
        ++count;
        EXPECT_EQ(t.Thread, performer);
        const int producer = t.Id / 100000;
        EXPECT_EQ(t.Id % 100000, next[producer]++) << "producer " << producer;
        EXPECT_EQ(t.Text, std::to_string(t.Id % 100000));
    }
    EXPECT_EQ(count, size_t(kThreads * kEach));
}

TEST_F(MainThreadTest, FailingTasksAreLoggedAndTheNextOneRuns) {
    Start();
    thread->PostCfgText(1, "throw");
    // A server message whose handler fails: a channel description the sessions table refuses.
    std::string channel(1 + 787, '\0');
    channel[0] = 14;
    channel[1] = 13;
    thread->AddTask(channel.data(), static_cast<uint32_t>(channel.size()), TaskRec::kServerData);
    thread->PostCfgText(2, "after");
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.WaitFor("[Debug] ProcessInternalTaskData: EXCEPTION: cfg text refused")) << log.All();
    EXPECT_TRUE(log.WaitFor("[Debug] IntNetData: EXCEPTION: channel 13 refused")) << log.All();
    auto texts = config.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0].Id, 2);
    // The channel was stored before the sessions table refused it.
    EXPECT_EQ(thread->Blk().ChannelAt(13)->NodeNumber(), 13);
}

TEST_F(MainThreadTest, AFailingLoopStepIsLoggedAndTheLoopGoesOn) {
    sessions.failPolls = 2;
    Start();
    EXPECT_TRUE(log.WaitForCount("[Debug] RoruduzuvUdivozuMainThread.Execute.RunAutomatic: EXCEPTION: poll failed", 2))
        << log.All();
    EXPECT_TRUE(Sync());
}

TEST_F(MainThreadTest, UnknownInternalTaskAndShortCfgTextAreDropped) {
    Start();
    PostInternal(std::string{char(77), 'x'});
    PostInternal(std::string{char(TASK_CFG_TEXT), 1, 0, 0});  // 4 bytes: no identifier
    PostInternal(std::string{char(TASK_CFG_TEXT), 5, 0, 0, 0});  // 5 bytes: identifier, empty text
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.WaitFor("[Debug] InternalTask: 77")) << log.All();
    auto texts = config.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].Id, 5);
    EXPECT_EQ(texts[0].Text, "");
}

TEST_F(MainThreadTest, InternalTasksWithoutSessionsTableSayItPlainly) {
    MainThreadSetup setup = folder.Setup(&log);
    setup.Parts.Config = &config;
    thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
    std::string task;
    WireWriter(task).u8(TASK_EVENT_SCENARIO).i32(3).u32(0).u32(0).u32(0).u32(0);
    PostInternal(task);
    PostInternal(std::string{char(TASK_EVENT_SCENARIO), 1});  // cut: ignored
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.WaitFor("[Debug] TASK_EVENT_SCENARIO: no channel sessions table"));
    EXPECT_EQ(log.Count("TASK_EVENT_SCENARIO"), 1u);
}

TEST_F(MainThreadTest, TasksQueuedBeforeTheStopRunBeforeTheEnd) {
    Start();
    for (int i = 0; i < 500; ++i) thread->PostCfgText(i, "x");
    thread->Terminate();
    EXPECT_FALSE(thread->IsRunning());
    // Raw tasks still go in after the stop request and are performed too.
    std::string late;
    WireWriter(late).u8(TASK_CFG_TEXT).i32(1000);
    thread->AddTask(late.data(), static_cast<uint32_t>(late.size()), TaskRec::kInternal);
    thread->PostCfgText(2000, "dropped: posting stops with the stop request");
    ServiceLog("[System] after the stop");
    thread->WaitFor();
    auto texts = config.Texts();
    ASSERT_EQ(texts.size(), 501u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(texts[i].Id, i);
    EXPECT_EQ(texts[500].Id, 1000);
    EXPECT_EQ(thread->TaskCount(), 0u);
    thread.reset();
    EXPECT_EQ(log.Count("after the stop"), 1u);  // lines of the shutdown are not lost
}

// The heap trim holds the thread for a while, so it waits for a pass that found no work: while a
// task is always waiting it is put off however long it has been due, and it comes once the work ends.
TEST_F(MainThreadTest, TheHeapIsTrimmedOnlyOnAPassWithoutWork) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> chaining{true};
    std::atomic<uint64_t> trimsWhileBusy{0};
    uint64_t trimsBefore = 0;  // the main thread's own
    Clock::time_point busyUntil{};
    // Each task of the chain queues the next one before it ends, so that one is always waiting.
    config.onText = [&](std::string_view text) {
        if (text != "chain") return;
        if (busyUntil == Clock::time_point{}) {
            busyUntil = Clock::now() + 600ms;
            trimsBefore = thread->HeapTrims();
        } else if (Clock::now() >= busyUntil) {
            trimsWhileBusy = thread->HeapTrims() - trimsBefore;
            chaining = false;
            return;
        }
        std::this_thread::sleep_for(1ms);  // the task's own work
        thread->PostCfgText(1, "chain");
    };
    Start(50);
    ASSERT_TRUE(WaitFor([&] { return thread->HeapTrims() >= 1; }, 10s)) << "no trim while idle";
    thread->PostCfgText(1, "chain");
    ASSERT_TRUE(WaitFor([&] { return !chaining; }, 30s));
    EXPECT_EQ(trimsWhileBusy, 0u) << "trimmed while a task was waiting";
    const uint64_t after = thread->HeapTrims();
    EXPECT_TRUE(WaitFor([&] { return thread->HeapTrims() > after; }, 10s)) << "no trim once the work ended";
}

TEST_F(MainThreadTest, ServerTrafficWithoutPauseDoesNotKeepTheStopWaiting) {
    Start();
    // A packet of server data (a keep-alive probe) as the transport hands it over, without end.
    std::string payload(1, '\x1d'), packet;
    WireWriter(packet).u32(static_cast<uint32_t>(kEnvelopeHeaderSize + 4 + payload.size())).u32(kPacketKindAccepted)
        .u32(kEnvelopeHeaderSize).zeros(12).u32(static_cast<uint32_t>(4 + payload.size())).bytes(payload);
    std::atomic<bool> flooding{true};
    std::thread server([&] {
        while (flooding) thread->Link().OnLinkData(nullptr, packet.data(), static_cast<uint32_t>(packet.size()));
    });
    thread->Terminate();
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        thread->WaitFor();
        ended = true;
    });
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended) << "the main thread never left its loop while server data kept arriving";
    flooding = false;
    server.join();
    waiter.join();
}

TEST_F(MainThreadTest, TheServiceWideReferenceIsClearedOnlyOnceNoCallIsInProgress) {
    Start();
    TMainThreadRef ref;
    EXPECT_FALSE(ref.Use([](TRoruduzuvUdivozuMainThread&) {}));
    ref.Set(thread.get());
    std::atomic<bool> inside{false}, release{false}, cleared{false}, clearedWhileInside{false};
    std::thread scenario([&] {
        ref.Use([&](TRoruduzuvUdivozuMainThread& t) {
            inside = true;
            t.PostCfgText(5, "from a scenario thread");
            // Clearing now would leave this call on a thread about to be destroyed.
            for (int i = 0; i < 20 && !cleared; ++i) std::this_thread::sleep_for(10ms);
            clearedWhileInside = cleared.load();
            while (!release) std::this_thread::sleep_for(1ms);
        });
    });
    while (!inside) std::this_thread::sleep_for(1ms);
    std::thread service([&] {
        EXPECT_EQ(ref.Clear(), thread.get());
        cleared = true;
    });
    release = true;
    service.join();
    scenario.join();
    EXPECT_FALSE(clearedWhileInside);
    EXPECT_FALSE(ref.Use([](TRoruduzuvUdivozuMainThread&) { ADD_FAILURE() << "called after the clear"; }));
    EXPECT_TRUE(Sync());
    bool posted = false;
    for (const auto& t : config.Texts()) posted = posted || (t.Id == 5 && t.Text == "from a scenario thread");
    EXPECT_TRUE(posted);
}
