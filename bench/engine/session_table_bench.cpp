// The per-call operations of the channel sessions table with 100 and with 7680 served nodes, every
// node in a call of its own with a timer set, each operation on the session of the last node:
// opening (a new session identifier), finding a session, suspending and resuming its events,
// setting and killing a timer, releasing its channel and destroying it; and the open-session list
// of the scenario registry with as many open sessions: finding one, closing one from the middle and
// opening another. None of them may grow with the number of nodes.
#include <benchmark/benchmark.h>

#include <memory>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "engine/sys_calls.h"
#include "platform/cp1251.h"
#include "scenarios/scenario_entry_holder.h"
#include "sdk/varn_syscalls.h"
#include "services/system_timers.h"

namespace {

using namespace varn;

constexpr int32_t kOwnId = 7;

class NullSender : public BlkLinkSender {
public:
    void SendPayload(std::string_view) override {}
};

struct Table {
    explicit Table(int32_t nodes) : count(nodes) {
        SetBlkLinkSender(&sender);
        hw = HardwareControl::Start();
        ServiceIdentity id;
        id.OwnId = kOwnId;
        hw.Blk->SetIdentity(id);
        tChansSessions::Options options;
        options.StartTimerEventsThread = false;
        table = std::make_unique<tChansSessions>(*hw.Blk, std::string(), std::string(), std::move(options));
        tSystemTimers::Options timerOptions;
        timerOptions.StartThread = false;  // nothing fires: the list only grows with the calls
        timers = std::make_unique<tSystemTimers>(timerOptions);
        tSysCalls::Options callOptions;
        callOptions.PostCfgText = [](int32_t, std::string_view) {};
        calls = std::make_unique<tSysCalls>(*table, *timers, std::move(callOptions));
        const std::string type = std::string("ПА"_cp1251);
        for (int32_t n = 0; n < nodes; ++n) {
            std::string rec(787, '\0');
            rec[0] = static_cast<char>(n & 0xFF);
            rec[1] = static_cast<char>(n >> 8);
            rec[29] = static_cast<char>(type.size());
            rec.replace(30, type.size(), type);
            hw.Blk->StoreChannel(rec);
            table->SetupChannel(*hw.Blk->ChannelAt(n));
            Bind(n);
        }
    }
    ~Table() {
        calls.reset();
        timers.reset();
        table.reset();
        hw = HardwareControl();
        SetBlkLinkSender(nullptr);
    }
    // The node in a call of its own, held by this service, its session waiting on a timer.
    void Bind(int32_t node) {
        tChanSession& s = *table->GetSession(node);
        s.State = cssProcessIncomingCall;
        const int32_t id = table->NewSessionID();
        table->SetSessionID(node, s, id);
        hw.Blk->NodeAt(node)->Owner = kOwnId;
        uint32_t timer = 0;
        int32_t error = 0;
        timers->SetTimer(&timer, id, &error, 60000, false);
    }
    int32_t Last() const { return count - 1; }
    int32_t LastSession() { return table->GetSession(Last())->SessionID; }

    int32_t count;
    NullSender sender;
    HardwareControl hw;
    std::unique_ptr<tChansSessions> table;
    std::unique_ptr<tSystemTimers> timers;
    std::unique_ptr<tSysCalls> calls;
};

void Nodes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(kNodeCount); }

void BM_OpenNewSessionID(benchmark::State& state) {
    Table t(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(t.table->NewSessionID());
}
BENCHMARK(BM_OpenNewSessionID)->Apply(Nodes);

void BM_FindSession(benchmark::State& state) {
    Table t(static_cast<int32_t>(state.range(0)));
    const int32_t id = t.LastSession();
    for (auto _ : state) benchmark::DoNotOptimize(t.table->FindSession(id));
}
BENCHMARK(BM_FindSession)->Apply(Nodes);

void BM_SuspendAndResumeEvents(benchmark::State& state) {
    Table t(static_cast<int32_t>(state.range(0)));
    const int32_t id = t.LastSession();
    for (auto _ : state) {
        t.table->SuspendEvents(id);
        t.table->ResumeEvents(id);
    }
}
BENCHMARK(BM_SuspendAndResumeEvents)->Apply(Nodes);

void BM_SetAndKillTimer(benchmark::State& state) {
    Table t(static_cast<int32_t>(state.range(0)));
    const int32_t id = t.LastSession();
    for (auto _ : state) {
        uint32_t timer = 0;
        int32_t error = 0;
        t.timers->SetTimer(&timer, id, &error, 3000, false);
        t.timers->KillTimer(timer, id, &error);
    }
}
BENCHMARK(BM_SetAndKillTimer)->Apply(Nodes);

// Each release or destroy is followed by the bind of a new call on the node.
void BM_ReleaseChannel(benchmark::State& state) {
    Table t(static_cast<int32_t>(state.range(0)));
    VarnCmdChannel rec{};
    rec.Length = sizeof rec;
    rec.Node = t.Last();
    for (auto _ : state) {
        int32_t error = 0;
        t.calls->SysCall(1, t.LastSession(), VARN_SYS_RELEASE_CHANNEL, &rec, 0, 0, &error);
        t.Bind(t.Last());
    }
}
BENCHMARK(BM_ReleaseChannel)->Apply(Nodes);

void BM_SessionDestroy(benchmark::State& state) {
    Table t(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        int32_t error = 0;
        t.calls->SysCall(1, t.LastSession(), VARN_SYS_SESSION_DESTROY, nullptr, 0, 0, &error);
        t.Bind(t.Last());
    }
}
BENCHMARK(BM_SessionDestroy)->Apply(Nodes);

// One open session per node, identifiers in opening order.
struct OpenSessions {
    explicit OpenSessions(int32_t count) : count(count) {
        for (int32_t id = 1; id <= count; ++id) holder.Add(id, nullptr, 1);
    }
    TScenarioEntryHolder holder;
    int32_t count;
};

void BM_OpenSessionFind(benchmark::State& state) {
    OpenSessions s(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(s.holder.ScenarioID(s.count / 2));
}
BENCHMARK(BM_OpenSessionFind)->Apply(Nodes);

// The session opened half a list ago closes (from the middle of the list) and the next call's
// session opens: the list keeps its length.
void BM_OpenSessionCloseAndOpen(benchmark::State& state) {
    OpenSessions s(static_cast<int32_t>(state.range(0)));
    int32_t next = s.count + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.holder.Remove(next - s.count / 2));
        s.holder.Add(next++, nullptr, 1);
    }
}
BENCHMARK(BM_OpenSessionCloseAndOpen)->Apply(Nodes);

}  // namespace
