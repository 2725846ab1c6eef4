/*
 * Bundles the sessions table, the system timers and the system call object into one engine that
 * the main thread drives. Most calls go straight through to the table, which finds the scenario
 * sessions concerned. The table and the system calls need each other, so the constructor builds
 * them one after the other and then links them back. Line events and timer ticks reach the table
 * only between AttachBlkEvents and DetachBlkEvents. The timer handler holds a bare pointer to the
 * table, so it must be gone before the table is destroyed.
 */
#include "engine/engine_parts.h"

#include "log/service_log.h"
#include "mainthread/main_thread.h"

namespace varn {
namespace {
// The server's field carries the value plus one; any received value maps back without overflow.
int32_t WrappingDecrement(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) - 1u); }
}  // namespace

TEngine::TEngine(const SessionsTableContext& context, tChansSessions::Options options,
                 tSysCalls::Options sysCallOptions) {
    timers_ = std::make_unique<tSystemTimers>();
    // Hooks the caller set win; the main thread's own fill the gaps. Both must be filled in before
    // options is moved into the table below.
    if (!options.AddTask) options.AddTask = context.AddTask;
    if (!options.MainThreadRunning) options.MainThreadRunning = context.IsRunning;
    table_ = std::make_unique<tChansSessions>(*context.Blk, context.SettingsFileName, context.ScenariosFolder,
                                              std::move(options));
    sysCalls_ = std::make_unique<tSysCalls>(*table_, *timers_, std::move(sysCallOptions));
    // The system calls take a reference to the table, so they can only be built after it and are
    // linked in here. The table gets a bare pointer; ownership stays with sysCalls_.
    table_->SetSysCallPart(sysCalls_.get());
}

TEngine::~TEngine() {
    timers_->SetOnTimer(nullptr);  // returns once a timer handler in progress has ended
    // The table goes while the system calls and timers it points to still exist. The default
    // member order would destroy sysCalls_ first.
    table_.reset();
    sysCalls_.reset();
    timers_.reset();
}

void TEngine::AttachBlkEvents(TBLK&) {
    table_->AttachBlkEvents();
    tChansSessions* table = table_.get();
    // This handler is set after the table's own attach step, so it is the one left in place. It
    // captures the table itself, not the engine.
    timers_->SetOnTimer([table](int32_t owner, uint32_t id, uint32_t count) { table->OnTimer(owner, id, count); });
}

void TEngine::DetachBlkEvents(TBLK&) {
    table_->DetachBlkEvents();
    timers_->SetOnTimer(nullptr);
}

void TEngine::CloseAllSessions() { table_->ActiveSessions().CloseAllSessions(); }

void TEngine::SetupChannel(const ChannelRec& rec) { table_->SetupChannel(rec); }

// Param2Plus1 is turned back into the real value: 1 gives 0, 0 gives -1, and the lowest int32_t
// wraps to the highest.
void TEngine::IncomingCall(const IncomingCallRec& call, int32_t category) {
    table_->IncomingCall(call.Node, call.AONIndex, category, call.Param1, WrappingDecrement(call.Param2Plus1), call.ScenarioNumber,
                         call.Root, call.Signalling);
}

void TEngine::ServerLinkLost() { table_->ServerLinkLost(); }
void TEngine::HardwareStopped() { table_->HardwareStopped(); }

void TEngine::DeliverCollected(int32_t entry, std::string_view data, int32_t kind, bool flag) {
    table_->DeliverCollected(entry, data, kind, flag);
}
void TEngine::DeliverSingle(int32_t entry, std::string_view data, int32_t kind, uint8_t raw) {
    table_->DeliverSingle(entry, data, kind, raw);
}
void TEngine::ConferenceManagerReply(int32_t id, int32_t value, std::string_view text) {
    table_->DeliverConferenceReply(id, value, text);
}
void TEngine::TransferCommand(std::string_view message) { table_->TransferCommand(message); }
void TEngine::NodeRequestAnswer(std::string_view payload) { table_->NodeRequestAnswer(payload); }
void TEngine::MessageServiceReport(std::string_view payload) { table_->MessageServiceReport(payload); }

std::vector<int32_t> TEngine::CallManagerList() {
    return tChansSessions::SubscriberArray(table_->CallManagerSubscribers);
}
std::vector<int32_t> TEngine::ConnManagerList() {
    return tChansSessions::SubscriberArray(table_->ConnectionManagerSubscribers);
}
std::vector<int32_t> TEngine::ConfManagerList() {
    return tChansSessions::SubscriberArray(table_->ConferenceManagerSubscribers);
}

void TEngine::AutoScenarioInRedir(int32_t subKind, int32_t value, std::string_view record) {
    table_->AutoScenarioInRedir(subKind, value, record);
}

SessionsTableParts::DeleteOutcome TEngine::DeletePostponedScenario(int32_t scenario) {
    TActiveSCNList& registry = table_->ActiveSessions();
    DeleteOutcome out;
    TActiveSCNListDescriber d;
    // The name has to be read before DeleteScenario runs. For an unknown id the name keeps its
    // initial value, while the deletion is still tried and its state reported.
    if (registry.GetScenarioByID(scenario, d)) out.ScenarioName = d.Name;
    out.StateName = std::string(ScenarioStateName(registry.DeleteScenario(scenario)));
    return out;
}

void TEngine::GenerateScenario(std::string_view eventName, int32_t scenario, std::string_view params) {
    table_->GenerateScenario(eventName, scenario, params);
}

void TEngine::PluginMessage(int32_t session, std::string_view plugin, const std::string_view* data) {
    table_->DeliverPluginMessage(session, plugin, data);
}

void TEngine::PollAutomaticScenarios() {
    TActiveSCNList& registry = table_->ActiveSessions();
    TActiveSCNListDescriber d;
    // The walk ends at the first index the registry refuses. The entry is fetched again by id, and
    // a null one is skipped; TimerCallEvent follows only where RunAutomatic returns true.
    for (int32_t index = 0; registry.GetScenarioByIndex(index, d); ++index) {
        std::shared_ptr<TScenarioEntry> entry = registry.GetEntryByScenarioID(d.ID);
        if (entry && registry.RunAutomatic(entry)) table_->TimerCallEvent(d.ID);
    }
}

SessionsTableFactory EngineSessionsFactory(tChansSessions::Options options) {
    // The options are captured by value and copied for each engine, so the factory can be called
    // repeatedly. System call options keep their defaults.
    return [options](const SessionsTableContext& context) -> std::unique_ptr<SessionsTableParts> {
        return std::make_unique<TEngine>(context, options);
    };
}

}  // namespace varn
