// TRoruduzuvUdivozuMainThread: the one worker thread that does the service's work. Every other
// thread hands it work through its task queue; it owns the server link, the configuration server,
// the log streaming thread and the once-per-second hardware tick.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "blk/blk.h"
#include "log/log_streammer.h"
#include "log/service_log.h"
#include "mainthread/main_thread_seams.h"
#include "platform/date_time.h"
#include "platform/guarded_ref.h"

namespace varn {

class tTPKTServerWrapper;
class TServerLink;

// A queued piece of work; Data is a private copy of what the producer handed in. A server-data
// task carries every packet that arrived while it waited, each as its 32-bit length and its bytes,
// so that a read of the link with several packets costs one task.
struct TaskRec {
    static constexpr uint8_t kServerData = 0;
    static constexpr uint8_t kInternal = 1;
    // The server link dropped: queued behind what the link delivered before, so that the channel
    // sessions hear of the loss only after all of it has been performed (QueueLinkLost).
    static constexpr uint8_t kLinkLost = 2;
    // A server-data task takes no more packets once its data has grown to this.
    static constexpr size_t kServerDataBatchBytes = 65536;
    uint8_t Kind = kServerData;
    uint32_t Length = 0;
    uint8_t DataOffset = 6;  // Data follows Kind, Length and this field
    std::string Data;
    uint32_t Records = 1;  // the packets of a server-data task; 1 for an internal one

    // Calls f(packet) for each packet of server-data task data, in order.
    template <typename F>
    static void ForEachPacket(std::string_view data, F&& f) {
        while (data.size() >= 4) {
            uint32_t n = 0;
            for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
            data.remove_prefix(4);
            if (n > data.size()) return;
            f(data.substr(0, n));
            data.remove_prefix(n);
        }
    }
};

// Internal task types (first byte of a Kind 1 task).
enum : uint8_t {
    TASK_AUTOSCENARIO_INREDIR = 1,
    TASK_CFG_TEXT = 2,
    TASK_DEL_SCENARIO = 3,
    TASK_EVENT_SCENARIO = 4,
    TASK_PLUGIN_MSG = 5,
    TASK_CFG_CLIENT = 6,
};

// Where the thread finds its files and libraries, and the parts of the service it calls that are
// built on top of it (host/ assembles them for the service, tests bring their own).
struct MainThreadSetup {
    std::string ProgramFolder;     // with its trailing separator
    std::string SettingsFileName;  // the settings file beside the program
    std::string ClientTransportLibrary;  // empty: the component's default
    std::string ConfigServerLibrary;     // empty: the wrapper's default
    const platform::Clock* Clock = nullptr;  // local date-time; the system's clock when none
    // How often freed heap pages go back to the system, at the first pass without work after it.
    uint32_t HeapTrimIntervalMs = 60000;
    // Where streamed log lines go to configuration clients from the first line on (the
    // configuration protocol replaces it once it runs).
    ConfigClientsLogOutput* ClientsLogOutput = nullptr;
    MainThreadParts Parts;
};
// The running program's own folder and settings file, without parts.
MainThreadSetup DefaultMainThreadSetup();

class TRoruduzuvUdivozuMainThread : public ServiceLogSink {
public:
    static constexpr uint32_t kConnectIntervalMs = 3000;
    static constexpr uint32_t kTaskWaitMs = 20;
    static constexpr uint32_t kStatsIntervalMs = 500;
    static constexpr uint32_t kPingIntervalMs = 3000;
    static constexpr uint32_t kClientTimeoutMs = 30000;
    static constexpr int kConfigClientSlots = 256;

    // Performs the start-up steps and starts the thread at once.
    explicit TRoruduzuvUdivozuMainThread(MainThreadSetup setup);
    // Call after the thread has ended (WaitFor): drops the link, closes the sessions, frees
    // everything in reverse order of creation.
    ~TRoruduzuvUdivozuMainThread() override;
    TRoruduzuvUdivozuMainThread(const TRoruduzuvUdivozuMainThread&) = delete;
    TRoruduzuvUdivozuMainThread& operator=(const TRoruduzuvUdivozuMainThread&) = delete;

    // Asks the thread to stop; the loop ends once the queue is empty.
    void Terminate();
    // Waits until the thread body has returned.
    void WaitFor();
    // True while the thread has not been asked to stop.
    bool IsRunning() const { return !terminated_.load(); }

    // Streams the line, also after the stop request, until the destructor stops the streamer.
    void Log(std::string_view text, int32_t target) override;

    // Any thread: queues a copy of Data (nothing for Length 0); server data joins the last queued
    // task when that is server data still waiting.
    void AddTask(const void* data, uint32_t length, uint8_t kind);
    // Any thread: queues the data itself, without another copy (nothing when it is empty).
    void AddTask(std::string&& data, uint8_t kind);
    void PostCfgText(int32_t identifier, std::string_view text);
    // Any thread: queues the handling of a dropped server link (TaskRec::kLinkLost).
    void QueueLinkLost();
    std::unique_ptr<TaskRec> PopTask();
    // Queued records: internal tasks and server packets not yet begun.
    size_t TaskCount();

    // The next connection attempt goes to the primary server, at once.
    void ResetConnection();
    // Arms the one-second hardware tick (once, no period): its first range of nodes is due in
    // a second.
    void ArmTick();
    // How many times the heap has been trimmed.
    uint64_t HeapTrims() const { return heapTrims_.load(); }
    bool StartConfigServer(int32_t port);
    void StopConfigServer();
    void StartTariff();

    int32_t RegistrationResult() const { return registrationResult_.load(); }
    void SetRegistrationResult(int32_t r) { registrationResult_.store(r); }
    int32_t TariffInitResult() const { return tariffInitResult_.load(); }
    uint32_t TariffError() const { return tariffError_.load(); }

    TBLK& Blk() { return *hardware_.Blk; }
    TServerLink& Link() { return *link_; }
    const MainThreadSetup& Setup() const { return setup_; }
    TLogStreammer& LogStreamer() { return *logStreamer_; }
    tTPKTServerWrapper* ConfigServer() { return configServer_.get(); }
    const std::string& ScenariosFolder() const { return scenariosFolder_; }

    // Last-seen tick of a configuration client slot (0: none); the keep-alive pass reads them.
    void SetClientLastSeen(int client, uint32_t tick);
    uint32_t ClientLastSeen(int client) const;

    // The server link's timing fields, also written from the transport's threads.
    void MarkDisconnected();

    // Performs one internal task (Kind 1) on the calling thread: the loop's own step, and the
    // entry for feeding task data from outside the loop (fuzzing).
    void ProcessInternalTaskData(const uint8_t* data, uint32_t length);

private:
    // Appends a record to the queue and wakes the loop when it waits for work.
    void PushTask(std::unique_ptr<TaskRec> rec);
    void Execute();
    void RunPass();
    bool Guarded_StartConfigServer(int32_t port);
    // True when it performed a task.
    bool DrainTasks();
    void PerformCurrentTask();
    // A record of the current task begins: it is no longer queued.
    void BeginRecord();
    void TickStep();
    // After a range of the tick: the next one is due.
    void ArmNextTickSlice();
    void TariffStep();
    void AutomaticScenariosStep();
    void ReportsStep();
    void KeepAliveStep();
    void HeapTrimStep(bool idle);
    // Runs one step of a pass; a failure is logged and the pass goes on.
    template <typename F>
    void Guarded(const char* step, F&& f);
    platform::DateTime Now() const;

    MainThreadSetup setup_;
    std::mutex lock_;  // guards tasks_
    std::deque<std::unique_ptr<TaskRec>> tasks_;
    // Woken only while the thread waits for tasks, so queueing costs no system call while it is
    // busy; a pass takes everything queued under one lock.
    std::condition_variable taskSignal_;
    bool waitingForTasks_ = false;  // under lock_
    std::deque<std::unique_ptr<TaskRec>> drained_;  // the main thread's batch being performed
    std::atomic<size_t> drainedLeft_{0};            // records of it not yet begun: still queued
    std::string packet_;                             // the server packet being dispatched
    uint32_t begun_ = 0;                             // records of the current task begun
    std::unique_ptr<TaskRec> currentTask_;
    std::unique_ptr<TLogStreammer> logStreamer_;
    // One-second tick, in TBLK::kTimerTickRanges ranges of nodes: armed means range tickSlice_ is
    // due at tickDue_. A round of ranges starts one second after the end of the previous round's
    // first range (tickRound_).
    std::atomic<bool> tickArmed_{false};
    std::chrono::steady_clock::time_point tickDue_{};
    std::chrono::steady_clock::time_point tickRound_{};
    int tickSlice_ = 0;
    std::unique_ptr<tTPKTServerWrapper> configServer_;
    std::atomic<bool> running_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<uint32_t> lastConnectAttempt_{0};
    std::atomic<uint32_t> lastStatsTick_{0};
    uint32_t lastPingCheck_ = 0;
    uint32_t lastHeapTrim_ = 0;
    std::atomic<uint64_t> heapTrims_{0};
    uint8_t lastNotifiedLinkState_ = 2;
    std::string scenariosFolder_;
    std::atomic<int32_t> registrationResult_{-10};
    std::atomic<int32_t> tariffInitResult_{1};
    std::atomic<uint32_t> tariffError_{1};
    platform::DateTime nextTariffNotify_{};  // the zero date: due at once
    std::unique_ptr<std::atomic<uint32_t>[]> clientLastSeen_;
    HardwareControl hardware_;
    std::unique_ptr<SessionsTableParts> ownedSessions_;  // made by Parts.SessionsFactory
    std::unique_ptr<TServerLink> link_;
    std::mutex doneLock_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    std::thread thread_;

    friend class TServerLink;
};

// The main thread of the service, set and cleared by ServiceMain; scenario and timer threads reach
// it through Use while ServiceMain may be clearing it.
using TMainThreadRef = TGuardedRef<TRoruduzuvUdivozuMainThread>;
inline TMainThreadRef MainThread;

}  // namespace varn
