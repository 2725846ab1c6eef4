/*
 * Runs the service's main loop on a thread of its own: it keeps up the server link, performs
 * queued tasks and carries out the periodic duties. Work comes in through AddTask, PostCfgText and
 * QueueLinkLost, and RunPass takes it out in DrainTasks, between the timed steps. The queue is
 * shared under lock_. The constructor builds the parts and starts the thread last; Terminate asks
 * for the end, Execute empties the queue first, and the destructor joins the thread before it
 * takes the parts down.
 */
#include "mainthread/main_thread.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <malloc.h>

#include "platform/text_format.h"
#include "transport/tpkt_server_wrapper.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "platform/wire.h"
#include "settings/settings.h"

namespace varn {

namespace {
platform::DateTime AddMinutes(const platform::DateTime& t, int minutes) {
    // An OLE date counts days, and a day has 1440 minutes, so 10 minutes add about 0.0069.
    return platform::FromOleDate(platform::ToOleDate(t) + minutes / 1440.0);
}
}  // namespace

MainThreadSetup DefaultMainThreadSetup() {
    MainThreadSetup s;
    s.ProgramFolder = platform::ProgramFolder();
    s.SettingsFileName = SettingsFileName();
    return s;
}

TRoruduzuvUdivozuMainThread::TRoruduzuvUdivozuMainThread(MainThreadSetup setup) : setup_(std::move(setup)) {
    logStreamer_ = std::make_unique<TLogStreammer>([] { return CurrentLogLevel() != 0; });
    if (setup_.ClientsLogOutput) logStreamer_->SetConfigClientsOutput(setup_.ClientsLogOutput);
    // Set as soon as the streamer exists, so that what the following steps log can be delivered.
    SetServiceLogSink(this);
    registrationResult_ = -10;

    scenariosFolder_ = setup_.ProgramFolder + "Scenarios" + platform::kPathSeparator;
    platform::CreateFolders(scenariosFolder_);

    clientLastSeen_ = std::make_unique<std::atomic<uint32_t>[]>(kConfigClientSlots);
    // Zero marks a slot with no client to time out; KeepAliveStep passes over it.
    for (int i = 0; i < kConfigClientSlots; ++i) clientLastSeen_[i] = 0;
    if (setup_.Parts.Config) {
        setup_.Parts.Config->AttachMainThread(this);
        setup_.Parts.Config->ResetClients();
    }

    ReadSettings(setup_.SettingsFileName);
    WriteSettings(setup_.SettingsFileName, true);

    running_ = false;
    lastNotifiedLinkState_ = 2;
    // Non-zero means the tariff part is not initialised yet, which makes TariffStep call
    // StartTariff.
    tariffInitResult_ = 1;
    tariffError_ = 1;

    if (setup_.Parts.Deployment) {
        setup_.Parts.Deployment->CheckScenarioLibraries(setup_.ProgramFolder);
        setup_.Parts.Deployment->CheckPluginLibraries(setup_.ProgramFolder);
    }

    // The hardware comes before the sessions table, whose context borrows the Blk pointer from it.
    hardware_ = HardwareControl::Start();
    if (setup_.Parts.SessionsFactory) {
        SessionsTableContext context;
        context.Blk = hardware_.Blk.get();
        context.SettingsFileName = setup_.SettingsFileName;
        context.ScenariosFolder = scenariosFolder_;
        context.AddTask = [this](const void* data, uint32_t length, uint8_t kind) { AddTask(data, length, kind); };
        context.IsRunning = [this] { return IsRunning(); };
        // A table made by the factory is owned here and replaces whatever Parts.Sessions pointed
        // to. Without a factory the pointer from the setup is used, and the destructor does not
        // free it.
        ownedSessions_ = setup_.Parts.SessionsFactory(context);
        setup_.Parts.Sessions = ownedSessions_.get();
    }
    if (setup_.Parts.Sessions) setup_.Parts.Sessions->AttachBlkEvents();
    link_ = std::make_unique<TServerLink>(*this);

    // Started last, because Execute uses the link, the hardware and the sessions as soon as it
    // runs its first pass.
    thread_ = std::thread([this] { Execute(); });
}

TRoruduzuvUdivozuMainThread::~TRoruduzuvUdivozuMainThread() {
    // The thread performs the tasks still queued before it ends, and it is joined before anything
    // is taken apart, so no pass runs while the parts below are closed.
    Terminate();
    if (thread_.joinable()) thread_.join();
    if (setup_.Parts.Config) setup_.Parts.Config->AttachMainThread(nullptr);

    tickArmed_ = false;
    link_->Disconnect();
    if (MainThreadParts& p = setup_.Parts; p.Sessions) {
        p.Sessions->DetachBlkEvents();
        p.Sessions->CloseAllSessions();
    }
    if (setup_.Parts.Tariff) setup_.Parts.Tariff->TariffFinish(nullptr, false);
    if (ownedSessions_) {
        // The plain pointer is cleared first, so that it does not outlive the table it points to.
        setup_.Parts.Sessions = nullptr;
        ownedSessions_.reset();
    }
    {
        std::lock_guard g(lock_);
        tasks_.clear();
    }
    currentTask_.reset();
    // The sink goes before the streamer, so that later service log lines are not directed at an
    // object being destroyed.
    SetServiceLogSink(nullptr);
    logStreamer_->Stop();
    // The streamer goes before the config server, because its thread sends through that wrapper.
    logStreamer_.reset();
    configServer_.reset();
    link_.reset();
    hardware_ = HardwareControl();
}

// Sets a flag and returns. Execute looks at it at the end of a pass, so an idle thread notices it
// after its wait for tasks; WaitFor waits for the actual end.
void TRoruduzuvUdivozuMainThread::Terminate() { terminated_ = true; }

void TRoruduzuvUdivozuMainThread::WaitFor() {
    std::unique_lock g(doneLock_);
    // The predicate also covers a thread that finished before this call: done_ stays true and the
    // wait returns at once.
    doneSignal_.wait(g, [this] { return done_; });
}

void TRoruduzuvUdivozuMainThread::Log(std::string_view text, int32_t target) {
    // Also after the stop request: the sessions closed at shutdown log their ends, and the
    // streamer delivers everything queued before it stops.
    if (logStreamer_) logStreamer_->Enqueue(text, target);
}

void TRoruduzuvUdivozuMainThread::AddTask(const void* data, uint32_t length, uint8_t kind) {
    if (length == 0 || !data) return;
    // The two overloads divide the work by kind: this one copies server data into batches, the
    // string one makes a separate task of other kinds. Each passes on just what the other keeps,
    // so the calls do not go round in circles.
    if (kind != TaskRec::kServerData) return AddTask(std::string(static_cast<const char*>(data), length), kind);
    {
        std::lock_guard g(lock_);
        // Consecutive server packets join the last task until it holds kServerDataBatchBytes. If a
        // task of another kind is at the back, a new batch starts, since joining an earlier batch
        // would put the packet ahead of that task.
        if (tasks_.empty() || tasks_.back()->Kind != TaskRec::kServerData ||
            tasks_.back()->Data.size() >= TaskRec::kServerDataBatchBytes) {
            tasks_.push_back(std::make_unique<TaskRec>());
            tasks_.back()->Records = 0;
        }
        TaskRec& rec = *tasks_.back();
        // A packet is stored behind its 4-byte length: packets of 10 and 20 bytes make 14 + 24 =
        // 38 bytes of data and two records.
        WireWriter(rec.Data).u32(length);
        rec.Data.append(static_cast<const char*>(data), length);
        rec.Length = static_cast<uint32_t>(rec.Data.size());
        ++rec.Records;
        // The flag is read under lock_, where DrainTasks sets it. The wake-up is skipped while the
        // thread is not waiting, as it tests the queue itself before it next sleeps.
        if (!waitingForTasks_) return;
    }
    taskSignal_.notify_one();
}

void TRoruduzuvUdivozuMainThread::AddTask(std::string&& data, uint8_t kind) {
    if (data.empty()) return;
    if (kind == TaskRec::kServerData) return AddTask(data.data(), static_cast<uint32_t>(data.size()), kind);
    auto rec = std::make_unique<TaskRec>();
    rec->Kind = kind;
    rec->Length = static_cast<uint32_t>(data.size());
    rec->Data = std::move(data);
    PushTask(std::move(rec));
}

// Goes through the queue so that packets queued before the loss are performed first. The task has
// no data, and AddTask drops empty data, hence the direct push.
void TRoruduzuvUdivozuMainThread::QueueLinkLost() {
    auto rec = std::make_unique<TaskRec>();
    rec->Kind = TaskRec::kLinkLost;
    PushTask(std::move(rec));
}

void TRoruduzuvUdivozuMainThread::PushTask(std::unique_ptr<TaskRec> rec) {
    {
        std::lock_guard g(lock_);
        tasks_.push_back(std::move(rec));
        if (!waitingForTasks_) return;
    }
    taskSignal_.notify_one();
}

void TRoruduzuvUdivozuMainThread::PostCfgText(int32_t identifier, std::string_view text) {
    if (!IsRunning()) return;
    std::string data;
    // The 5 bytes are the task type and the 4-byte identifier in front of the text.
    data.reserve(5 + text.size());
    WireWriter(data).u8(TASK_CFG_TEXT).i32(identifier);
    data.append(text);
    AddTask(data.data(), static_cast<uint32_t>(data.size()), TaskRec::kInternal);
}

std::unique_ptr<TaskRec> TRoruduzuvUdivozuMainThread::PopTask() {
    std::lock_guard g(lock_);
    if (tasks_.empty()) return nullptr;
    auto rec = std::move(tasks_.front());
    tasks_.pop_front();
    return rec;
}

size_t TRoruduzuvUdivozuMainThread::TaskCount() {
    std::lock_guard g(lock_);
    // Counts server packets, not batches: queued batches of 30 and 5 packets, with 4 left of a
    // drained one, give 39. DrainTasks moves tasks under the same lock, so a moved task is neither
    // missed nor counted twice.
    size_t records = drainedLeft_.load();
    for (const auto& t : tasks_) records += t->Records;
    return records;
}

void TRoruduzuvUdivozuMainThread::ResetConnection() {
    link_->SetReconnectWithNewSettings();
    // Dates the last attempt a whole interval back, so that the next pass may connect at once.
    lastConnectAttempt_ = platform::TickCount() - kConnectIntervalMs;
    LinkState = Disconnected;
}

// Unlike ResetConnection, this makes the next attempt wait a full interval from the disconnect.
// The statistics period starts anew as well.
void TRoruduzuvUdivozuMainThread::MarkDisconnected() {
    const uint32_t now = platform::TickCount();
    lastConnectAttempt_ = now;
    lastStatsTick_ = now;
}

void TRoruduzuvUdivozuMainThread::ArmTick() {
    tickSlice_ = 0;
    // The first range is due after one second; ArmNextTickSlice works out the times that follow.
    tickDue_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    tickArmed_ = true;
}

bool TRoruduzuvUdivozuMainThread::StartConfigServer(int32_t port) {
    // The wrapper is made once and kept: the log streaming thread sends through it. A port already
    // running is left as it is; another port is started in its place by the wrapper itself.
    if (configServer_ && configServer_->Active() && configServer_->Port() == port) return true;
    if (!configServer_) {
        configServer_ = std::make_unique<tTPKTServerWrapper>();
        if (!setup_.ConfigServerLibrary.empty()) configServer_->SetLibraryPath(setup_.ConfigServerLibrary);
    }
    ConfigProtocolParts* config = setup_.Parts.Config;
    // Packs a client event as a task: type, sub-code, client number, data offset, data length,
    // then the data. The offset 14 is the header size, 1 + 1 + 4 + 4 + 4, so a 3-byte command
    // makes a task of 17 bytes. The event is thereby handled on the main thread, in
    // ProcessInternalTaskData.
    auto clientTask = [this](uint8_t sub, int32_t client, const void* data, int32_t length) {
        std::string task;
        const uint32_t n = length > 0 ? static_cast<uint32_t>(length) : 0;
        task.reserve(14 + n);
        WireWriter(task).u8(TASK_CFG_CLIENT).u8(sub).i32(client).u32(14).u32(n);
        if (n) task.append(static_cast<const char*>(data), n);
        AddTask(task.data(), static_cast<uint32_t>(task.size()), TaskRec::kInternal);
    };
    const std::string host = config ? config->ListenAddress() : std::string("127.0.0.1");
    // The callbacks outlive this call, so they hold copies of clientTask and config instead of
    // references to the locals.
    return configServer_->Start(
        host, port, nullptr,
        [clientTask](tTPKTServerWrapper*, int32_t client, int32_t length, const void* data) {
            clientTask(2, client, data, length);
        },
        [clientTask, config](tTPKTServerWrapper*, int32_t client, int32_t port, const char* address) {
            // The link event is reported straight from the callback; the subscriptions and the
            // link state wait for the queued task.
            if (config) config->ClientLinkEvent(client, address, port, true);
            clientTask(0, client, nullptr, 0);
        },
        [clientTask, config](tTPKTServerWrapper*, int32_t client, int32_t port, const char* address) {
            if (config) config->ClientLinkEvent(client, address, port, false);
            clientTask(1, client, nullptr, 0);
        });
}

void TRoruduzuvUdivozuMainThread::StopConfigServer() {
    if (configServer_ && configServer_->Active()) configServer_->Stop();
}

void TRoruduzuvUdivozuMainThread::StartTariff() {
    nextTariffNotify_ = AddMinutes(Now(), 10);
    uint32_t err = kTariffNotConfigured;
    // These values stand when there is no tariff part: a non-zero result is a failure, with
    // kTariffNotConfigured as its code.
    int32_t result = 1;
    TariffParts* tariff = setup_.Parts.Tariff;
    if (tariff) result = tariff->TariffInit(2, err);
    tariffError_ = err;
    tariffInitResult_ = result;
    if (result == 0 && tariff) {
        const ServiceIdentity id = hardware_.Blk->Identity();
        tariff->TariffRunningNotify(id.OwnId, 0, 2, id.ServiceNumber, -1, 0, err, -1);
        tariffError_ = err;
    }
}

void TRoruduzuvUdivozuMainThread::SetClientLastSeen(int client, uint32_t tick) {
    // A number outside the slots is ignored; the client number can come here from task data.
    if (client >= 0 && client < kConfigClientSlots) clientLastSeen_[client] = tick;
}

uint32_t TRoruduzuvUdivozuMainThread::ClientLastSeen(int client) const {
    return client >= 0 && client < kConfigClientSlots ? clientLastSeen_[client].load() : 0;
}

platform::DateTime TRoruduzuvUdivozuMainThread::Now() const {
    // A clock given in the setup drives the tariff schedule. The connection, statistics and ping
    // intervals run on TickCount instead.
    return (setup_.Clock ? *setup_.Clock : platform::SystemClock()).Now();
}

template <typename F>
void TRoruduzuvUdivozuMainThread::Guarded(const char* step, F&& f) {
    // An exception that leaves a thread's function ends the process, so the failure of a step is
    // logged here and the pass goes on.
    try {
        f();
    } catch (...) {
        ServiceLog(std::string("[Debug] RoruduzuvUdivozuMainThread.Execute.") + step +
                   ": EXCEPTION: " + FailureText(std::current_exception()));
    }
}

void TRoruduzuvUdivozuMainThread::Execute() {
    ServiceLog("[System] Program version: " + ProgramVersionText());

    std::string folder = setup_.ProgramFolder;
    char line[1200];
    std::snprintf(line, sizeof line, "[System] Setting current directory to %s: ", folder.c_str());
    std::error_code ec;
    // The error_code overload does not throw: a folder that cannot be entered is logged as FAIL
    // and the thread carries on.
    std::filesystem::current_path(folder, ec);
    ServiceLog(std::string(line) + (ec ? "FAIL" : "OK"));

    const int32_t port = CurrentSettings().ConfigIPPort;
    // A failed start is logged and the main loop runs without the config server.
    const bool started = Guarded_StartConfigServer(port);
    std::snprintf(line, sizeof line, "[CFGServer] Starting config server on port %d: %s", port,
                  started ? "OK" : "FAIL");
    ServiceLog(line);

    WriteSettings(setup_.SettingsFileName, true);
    ResetConnection();
    running_ = true;

    for (;;) {
        RunPass();
        // A stop request takes effect once the queue is empty, so tasks already accepted, and
        // those they add, are still performed.
        if (terminated_ && TaskCount() == 0) break;
    }

    StopConfigServer();
    {
        // done_ changes under doneLock_; otherwise WaitFor could test it, miss the signal and
        // sleep on.
        std::lock_guard g(doneLock_);
        done_ = true;
    }
    doneSignal_.notify_all();
}

bool TRoruduzuvUdivozuMainThread::Guarded_StartConfigServer(int32_t port) {
    // Contains exceptions as Guarded does, but returns a result: an exception counts as a failed
    // start.
    try {
        return StartConfigServer(port);
    } catch (...) {
        ServiceLog("[Debug] RoruduzuvUdivozuMainThread.Execute.StartConfigServer: EXCEPTION: " +
                   FailureText(std::current_exception()));
        return false;
    }
}

void TRoruduzuvUdivozuMainThread::RunPass() {
    // The attempt time is read before the clock: a disconnect reported meanwhile stores a tick no
    // later than the clock read after it, so the difference cannot wrap round.
    const uint32_t lastAttempt = lastConnectAttempt_;
    if (LinkState == Disconnected && platform::TickCount() - lastAttempt >= kConnectIntervalMs) {
        // Stored before the attempt, so that one which throws is also followed by a full interval.
        lastConnectAttempt_ = platform::TickCount();
        Guarded("ConnectAttempt", [this] { link_->ConnectAttempt(); });
    }
    Guarded("TariffNotify", [this] { TariffStep(); });
    Guarded("TimerTick", [this] { TickStep(); });
    Guarded("RunAutomatic", [this] { AutomaticScenariosStep(); });
    const bool worked = DrainTasks();
    // Comes after the tasks, so a link state they changed can be announced in the same pass.
    Guarded("Reports", [this] { ReportsStep(); });
    Guarded("PingCheck", [this] { KeepAliveStep(); });
    HeapTrimStep(!worked);
}

// Bursts (the channel list after every reconnection, a flood of configuration clients) leave
// free pages inside the heap that the allocator keeps for itself; once a minute they go back to
// the system, so that the resident size follows what the service really holds. The trim walks
// every free block of the heap and holds the thread for up to a millisecond, so it waits for a
// pass whose whole wait for tasks went by without one, and for an empty queue: while traffic
// flows it is put off.
void TRoruduzuvUdivozuMainThread::HeapTrimStep(bool idle) {
    const uint32_t now = platform::TickCount();
    // The queue is tested last, because TaskCount takes the lock and walks the tasks.
    if (!idle || now - lastHeapTrim_ < setup_.HeapTrimIntervalMs || TaskCount() != 0) return;
    lastHeapTrim_ = now;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    heapTrims_.fetch_add(1, std::memory_order_relaxed);
}

void TRoruduzuvUdivozuMainThread::TariffStep() {
    if (LinkState != Registered) return;
    const platform::DateTime now = Now();
    if (platform::ToOleDate(now) <= platform::ToOleDate(nextTariffNotify_)) return;
    if (tariffInitResult_ != 0) {
        // A failed initialisation is tried again when the next notification is due, not in the
        // next pass, since StartTariff moves nextTariffNotify_ ten minutes on.
        StartTariff();
        if (tariffInitResult_ != 0) {
            char code[16];
            std::snprintf(code, sizeof code, "%08X", tariffError_.load());
            ServiceLog(std::string("[System] Ошибка инициализации тарификатора! Код: $"_cp1251) + code);
        }
    }
    ServiceLog("[System] tarRunningNotify");
    // Moved on before the call, so that a notification that throws is not repeated in the next
    // pass.
    nextTariffNotify_ = AddMinutes(Now(), 10);
    if (TariffParts* tariff = setup_.Parts.Tariff) {
        const ServiceIdentity id = hardware_.Blk->Identity();
        uint32_t err = tariffError_;
        tariff->TariffRunningNotify(id.OwnId, 0, 2, id.ServiceNumber, id.ServiceNumber, 0, err, -1);
        tariffError_ = err;
    }
}

void TRoruduzuvUdivozuMainThread::TickStep() {
    if (LinkState != Registered || !tickArmed_ || std::chrono::steady_clock::now() < tickDue_) return;
    tickArmed_ = false;
    // Re-arms when the function is left, also if TimerTick throws; otherwise one failure would
    // stop the count-downs until the next ArmTick.
    struct Rearm {
        TRoruduzuvUdivozuMainThread* self;
        ~Rearm() { self->ArmNextTickSlice(); }
    } rearm{this};
    constexpr int32_t ranges = TBLK::kTimerTickRanges;
    // Multiplying before dividing makes the ranges meet without gaps. With 1005 nodes and 10
    // ranges, slices 0 and 1 would run from 0 to 100 and from 100 to 201, and the last would end
    // at 1005.
    hardware_.Blk->TimerTick(tickSlice_ * kNodeCount / ranges, (tickSlice_ + 1) * kNodeCount / ranges);
}

// Each node keeps its once-a-second count-down: range k of a round is due k tenths of a second
// after the round's start, and a round starts one second after the end of the previous round's
// first range, as the whole pass was re-armed one second after it had run.
void TRoruduzuvUdivozuMainThread::ArmNextTickSlice() {
    constexpr int32_t ranges = TBLK::kTimerTickRanges;
    if (tickSlice_ == 0) tickRound_ = std::chrono::steady_clock::now();
    tickSlice_ = (tickSlice_ + 1) % ranges;
    // Due times count from the round's start, so delays do not add up within a round. With 10
    // ranges, slice 3 is due 300 ms after it; slice 0 belongs to the next round and takes the
    // factor 10, giving 1000 ms instead of 0.
    tickDue_ = tickRound_ + std::chrono::milliseconds(1000) * (tickSlice_ == 0 ? ranges : tickSlice_) / ranges;
    tickArmed_ = true;
}

void TRoruduzuvUdivozuMainThread::AutomaticScenariosStep() {
    if (setup_.Parts.Sessions) setup_.Parts.Sessions->PollAutomaticScenarios();
}

bool TRoruduzuvUdivozuMainThread::DrainTasks() {
    // One pass drains for at most the queue wait: under a steady stream of server data the
    // periodic duties of the pass still run on time. What is left stays queued, in order, for the
    // next pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTaskWaitMs);
    bool worked = false;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::unique_lock g(lock_);
            waitingForTasks_ = true;
            taskSignal_.wait_until(g, until, [this] { return !tasks_.empty(); });
            waitingForTasks_ = false;
            if (tasks_.empty()) return worked;
            worked = true;
            // Swapping takes over the whole queue under one short lock, so that other threads can
            // add tasks while these are performed. drainedLeft_ is set under the same lock to keep
            // TaskCount right.
            drained_.swap(tasks_);
            size_t records = 0;
            for (const auto& t : drained_) records += t->Records;
            drainedLeft_ = records;
        }
        size_t done = 0;
        // Pairs Cork with Uncork for the whole batch, whichever way the loop body is left.
        struct Cork {
            TServerLink& link;
            explicit Cork(TServerLink& l) : link(l) { link.Cork(); }
            ~Cork() { link.Uncork(); }
        } cork(*link_);
        // The first task runs even if the time is up, so a drained batch makes some progress. With
        // five tasks and time for two, the other three go back to the queue.
        for (; done < drained_.size() && (done == 0 || std::chrono::steady_clock::now() < until); ++done) {
            currentTask_ = std::move(drained_[done]);
            begun_ = 0;
            try {
                PerformCurrentTask();
            } catch (...) {
                ServiceLog("[Debug] RoruduzuvUdivozuMainThread.Execute.PerformCurrentTask: EXCEPTION: " +
                           FailureText(std::current_exception()));
            }
            link_->SendCorkedIfDue();
            // Packets a failure left unperformed are no longer queued either.
            drainedLeft_.fetch_sub(currentTask_->Records - std::min(begun_, currentTask_->Records),
                                   std::memory_order_relaxed);
            currentTask_.reset();
        }
        if (done < drained_.size()) {
            // Out of time: the rest goes back before what was queued meanwhile.
            std::lock_guard g(lock_);
            tasks_.insert(tasks_.begin(), std::make_move_iterator(drained_.begin() + static_cast<std::ptrdiff_t>(done)),
                          std::make_move_iterator(drained_.end()));
            // The tasks put back are counted through tasks_ again; keeping them here too would
            // count them twice.
            drainedLeft_ = 0;
        }
        drained_.clear();
    }
    return worked;
}

void TRoruduzuvUdivozuMainThread::BeginRecord() {
    // Called before a packet or task is handled, so TaskCount leaves out the one in hand.
    ++begun_;
    drainedLeft_.fetch_sub(1, std::memory_order_relaxed);
}

void TRoruduzuvUdivozuMainThread::PerformCurrentTask() {
    // The record is freed after the task, so the handlers may keep or change its data.
    std::string& data = currentTask_->Data;
    if (currentTask_->Kind == TaskRec::kLinkLost) {
        BeginRecord();
        link_->LinkLost();
        return;
    }
    if (currentTask_->Kind != TaskRec::kServerData) {
        BeginRecord();
        try {
            ProcessInternalTaskData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
        } catch (...) {
            ServiceLog("[Debug] ProcessInternalTaskData: EXCEPTION: " + FailureText(std::current_exception()));
        }
        return;
    }
    TaskRec::ForEachPacket(data, [this](std::string_view packet) {
        BeginRecord();
        // The dispatcher may keep the packet's bytes (it moves them away): each gets a string.
        packet_.assign(packet);
        link_->IntNetData(packet_);
        link_->SendCorkedIfDue();
    });
}

void TRoruduzuvUdivozuMainThread::ReportsStep() {
    ConfigProtocolParts* config = setup_.Parts.Config;
    const uint32_t now = platform::TickCount();
    if (LinkState == Registered && now - lastStatsTick_ >= kStatsIntervalMs) {
        lastStatsTick_ = now;
        if (config) config->SendStatistics();
    }
    // Read once, so that the state remembered and the state sent agree even if the link changes
    // meanwhile.
    const uint8_t state = LinkState;
    if (state != lastNotifiedLinkState_) {
        lastNotifiedLinkState_ = state;
        if (config) config->SendLinkState(-1, state);
    }
}

void TRoruduzuvUdivozuMainThread::KeepAliveStep() {
    if (!configServer_) return;
    const uint32_t now = platform::TickCount();
    if (now - lastPingCheck_ < kPingIntervalMs) return;
    lastPingCheck_ = now;
    for (int i = 0; i < kConfigClientSlots; ++i) {
        const uint32_t seen = clientLastSeen_[i];
        if (seen == 0 || now - seen < kClientTimeoutMs) continue;
        // Cleared so that the client is cut off once and not again at the next check.
        clientLastSeen_[i] = 0;
        configServer_->DisconnectClient(i);
        ServiceLog("[CFGServer] CFGClientDisconnect(ping timeout): ClientID=" + std::to_string(i));
    }
    if (setup_.Parts.Config) setup_.Parts.Config->SendKeepAlive();
}

namespace {
// A (length, offset) pair naming a part of the task data; empty when it runs outside.
std::string_view Part(std::string_view data, uint32_t length, uint32_t offset) {
    // Comparing with the space left avoids a sum that could overflow. In 20 bytes, offset 14
    // allows a length of 6; a length of 7 gives an empty part.
    if (offset > data.size() || length > data.size() - offset) return {};
    return data.substr(offset, length);
}
}  // namespace

void TRoruduzuvUdivozuMainThread::ProcessInternalTaskData(const uint8_t* data, uint32_t length) {
    if (length == 0) return;
    // Offsets inside a task count from its type byte, so Part is given the whole task and not the
    // rest behind the fields.
    const std::string_view all(reinterpret_cast<const char*>(data), length);
    WireReader r(data, length);
    const uint8_t type = r.u8();
    SessionsTableParts* sessions = setup_.Parts.Sessions;
    ConfigProtocolParts* config = setup_.Parts.Config;
    auto noSessions = [&](const char* name) {
        ServiceLog(std::string("[Debug] ") + name + ": no channel sessions table");
    };
    switch (type) {
    case TASK_AUTOSCENARIO_INREDIR: {
        const int32_t sub = r.i32();
        const int32_t value = r.i32();
        // The fields are read first and checked together; a task too short for them is dropped.
        if (!r.ok()) return;
        ServiceLog("[Debug] TASK_AUTOSCENARIO_INREDIR: " + std::to_string(sub));
        if (sessions) sessions->AutoScenarioInRedir(sub, value, r.rest());
        else noSessions("TASK_AUTOSCENARIO_INREDIR");
        return;
    }
    case TASK_CFG_TEXT: {
        if (length < 5) return;
        const int32_t id = r.i32();
        if (config) config->SendCfgText(id, r.rest());
        return;
    }
    case TASK_DEL_SCENARIO: {
        const int32_t number = r.i32();
        if (!r.ok()) return;
        if (!sessions) return noSessions("TASK_DEL_SCENARIO");
        const SessionsTableParts::DeleteOutcome out = sessions->DeletePostponedScenario(number);
        std::string line(220 + out.ScenarioName.size(), '\0');
        int n = std::snprintf(line.data(), line.size(),
                              "[CFGServer] Del Scenario [Postponed]:  ScnIndex=%d, ScnName=\"%s\", Result=%s", number,
                              out.ScenarioName.c_str(), out.StateName.c_str());
        // snprintf returns the length it wanted, which may exceed the buffer, or a negative number
        // on failure. With a buffer of 230 and a result of 250 the line keeps 229 characters,
        // leaving out the terminator.
        line.resize(n > 0 ? std::min<size_t>(n, line.size() - 1) : 0);
        ServiceLog(line);
        if (config) config->SendScenarioTable();
        return;
    }
    case TASK_EVENT_SCENARIO: {
        const int32_t number = r.i32();
        // The fields take 1 + 4 + 16 = 21 bytes, so a name stored right behind them has offset 21.
        const uint32_t nameLen = r.u32(), nameOff = r.u32(), parLen = r.u32(), parOff = r.u32();
        if (!r.ok()) return;
        if (!sessions) return noSessions("TASK_EVENT_SCENARIO");
        sessions->GenerateScenario(Part(all, nameLen, nameOff), number, Part(all, parLen, parOff));
        return;
    }
    case TASK_PLUGIN_MSG: {
        const int32_t session = r.i32();
        const uint32_t nameLen = r.u32(), nameOff = r.u32(), dataLen = r.u32(), dataOff = r.u32();
        if (!r.ok()) return;
        if (!sessions) return noSessions("TASK_PLUGIN_MSG");
        const std::string_view payload = Part(all, dataLen, dataOff);
        // An empty part, whether sent so or naming bytes outside the task, is passed on as a null
        // pointer.
        sessions->DeliverPluginMessage(session, Part(all, nameLen, nameOff), payload.empty() ? nullptr : &payload);
        return;
    }
    case TASK_CFG_CLIENT: {
        const uint8_t sub = r.u8();
        const int32_t client = r.i32();
        const uint32_t dataOff = r.u32(), dataLen = r.u32();
        if (!r.ok()) return;
        if (sub == 0) {
            const uint32_t now = platform::TickCount();
            // Zero would mark the slot as having no client, so a tick count of exactly 0 is stored
            // as 1.
            SetClientLastSeen(client, now ? now : 1);
            if (config) {
                config->ClearSubscriptions(client);
                // A new client is told the link state right away, because ReportsStep sends it
                // just when it changes.
                config->SendLinkState(client, LinkState);
            }
        } else if (sub == 1) {
            if (config) config->ClearSubscriptions(client);
        } else if (sub == 2) {
            if (config) config->ClientCommand(client, Part(all, dataLen, dataOff));
        }
        return;
    }
    default:
        // An unknown type is logged by its number and the task is dropped.
        ServiceLog("[Debug] InternalTask: " + std::to_string(type));
    }
}

}  // namespace varn
