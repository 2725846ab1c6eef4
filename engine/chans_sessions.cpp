/*
 * Builds the channel sessions table with its services, answers look-ups between nodes, session
 * identifiers and channel sessions, and takes everything down again. A channel event ends in
 * DeliverOrCache, which hands it to the scenario library or, while the session is suspended,
 * copies it into the channel's cache; ResumeEvents later replays that cache in order. The slots,
 * the identifiers and the node index are shared under TBLK's re-entrant lock, so these methods may
 * call one another while holding it. System calls enter through SysCallGate, which opens at the
 * end of construction and must be empty before the destructor frees what such a call can reach.
 */
#include "engine/chans_sessions.h"

#include <cstdlib>
#include <mutex>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/sys_calls.h"
#include "log/service_log.h"
#include "mainthread/active_rmt_list.h"
#include "platform/date_time.h"
#include "platform/fatal_fault.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "services/system_timers.h"
#include "settings/settings.h"

namespace varn {

namespace {

// The "TimerEvents" rows of the settings file.
class SettingsTimerEvents : public tTimerEventsTable {
public:
    explicit SettingsTimerEvents(std::string file) : file_(std::move(file)) {}
    std::vector<std::string> LoadTimerEvents() override {
        std::vector<std::string> rows;
        // The qualified name is needed: the member of the same name hides the free function, and a
        // plain call would not reach it. The same holds for the save and for the external events
        // class.
        varn::LoadTimerEvents(rows, file_);
        return rows;
    }
    void SaveTimerEvents(const std::vector<std::string>& rows) override { varn::SaveTimerEvents(rows, file_); }

private:
    std::string file_;
};

// The "ExternalEvents" rows of the settings file.
class SettingsExternalEvents : public tExternalEventsTable {
public:
    explicit SettingsExternalEvents(std::string file) : file_(std::move(file)) {}
    std::vector<std::string> LoadExternalEvents() override {
        std::vector<std::string> rows;
        varn::LoadExternalEvents(rows, file_);
        return rows;
    }
    void SaveExternalEvents(const std::vector<std::string>& rows) override { varn::SaveExternalEvents(rows, file_); }

private:
    std::string file_;
};

}  // namespace

// --- Session records and log lines ------------------------------------------------------------------

std::string_view GetStateName(uint8_t state) {
    // The position is the state's number, so the order must follow TChanSessionState; a value of 9
    // or more falls through to "cssUnknown".
    static constexpr std::string_view kNames[] = {
        "cssEmpty",         "cssWaitIncomingNode",    "cssProcessIncomingCall",
        "cssDestroing",     "cssWaitOutgoingNode",    "cssProcessOutgoingCall",
        "cssWaitFreeNode",  "cssWaitIncomingRedirect", "cssWaitOutgoingRedirect",
    };
    return state < std::size(kNames) ? kNames[state] : std::string_view("cssUnknown");
}

std::string MakeLogLine(std::string_view tag, std::string_view name, std::string_view params,
                        std::string_view result, std::string_view details, std::string_view comment) {
    std::string suffix;
    // Details bring the arrow even without a result: details "x" alone give "->(x)".
    if (!details.empty()) {
        suffix.append("->").append(result).append("(").append(details).append(")");
    } else if (!result.empty()) {
        suffix.append("->").append(result);
    }
    std::string line;
    line.reserve(8 + tag.size() + name.size() + params.size() + suffix.size() + comment.size());
    line.append("[").append(tag).append("] ").append(name);
    // A line with a result keeps its brackets even when there are no parameters: tag "Node=5",
    // name "Open" and result "ok" give "[Node=5] Open()->ok". With neither, the name stands bare.
    if (!suffix.empty() || !params.empty()) line.append("(").append(params).append(")");
    line.append(suffix);
    if (!comment.empty()) line.append(" //").append(comment);
    return line;
}

std::string NodeTag(int32_t node) { return "Node=" + std::to_string(node); }
std::string SesTag(int32_t sessionID) { return "Ses=" + std::to_string(sessionID); }

// --- Construction ----------------------------------------------------------------------------------

tChansSessions::tChansSessions(TBLK& blk, std::string settingsFileName, std::string scenarioFolder)
    : tChansSessions(blk, std::move(settingsFileName), std::move(scenarioFolder), Options{}) {}

tChansSessions::tChansSessions(TBLK& blk, std::string settingsFileName, std::string scenarioFolder, Options options)
    : tChansSessions(blk, std::move(settingsFileName), std::move(scenarioFolder), std::move(options), false) {}

tChansSessions::tChansSessions(const SessionsTableContext& context, Options options)
    : tChansSessions(*context.Blk, context.SettingsFileName, context.ScenariosFolder,
                     [&] {
                         // Hooks given in the options win; the context only fills the ones left
                         // empty.
                         if (!options.AddTask) options.AddTask = context.AddTask;
                         if (!options.MainThreadRunning) options.MainThreadRunning = context.IsRunning;
                         return std::move(options);
                     }(),
                     true) {}

// The constructor all the others end in. Parts are made one after another and several are handed
// references to earlier ones or callbacks that capture the table, so a new part belongs after
// whatever it uses, and the destructor needs a matching step.
tChansSessions::tChansSessions(TBLK& blk, std::string settingsFileName, std::string scenarioFolder, Options options,
                               bool ownSystemCalls)
    : systemTimers_(ownSystemCalls ? std::make_unique<tSystemTimers>() : nullptr),
      blk_(blk),
      tick_(options.TickCount ? std::move(options.TickCount) : std::function<uint32_t()>(platform::TickCount)),
      addTask_(std::move(options.AddTask)),
      services_(options.Services) {
    scenarioFolder_ = std::move(scenarioFolder);
    terminating_ = false;
    activeSessions_ = std::make_unique<TActiveSCNList>(settingsFileName, scenarioFolder_);
    activeSessions_->SetOnTerminating([this](bool on) { SetTerminating(on); });
    // Without a task queue there is nowhere to post a postponed deletion, so no release handler is
    // set.
    if (addTask_) activeSessions_->SetOnScenarioReleased(DelScenarioTaskPoster(addTask_));
    tAutoCallManager::Options callOptions;
    callOptions.SettingsFileName = settingsFileName;
    callOptions.RemoteService = [](int32_t id, std::string& type) {
        TWorkstationInfo info;
        if (!ActiveRMTList().Find(id, info)) return false;
        type = info.TypeName;
        return true;
    };
    callOptions.ConfiguredScenario = [this](int32_t id, std::string& name) {
        TActiveSCNListDescriber d;
        if (!activeSessions_->GetScenarioByID(id, d)) return false;
        name = d.Name;
        return true;
    };
    callOptions.Send = [](std::string_view payload) { SendToBlk(payload); };
    callManager_ = std::make_unique<tAutoCallManager>(std::move(callOptions));
    // The recording bridge is one of the services handed in (engine_seams.h); the table calls it
    // where it exists.
    timerEventsTable_ = std::make_unique<SettingsTimerEvents>(settingsFileName);
    tIntTimerEventsManager::Options timerOptions;
    timerOptions.StartThread = options.StartTimerEventsThread;
    timerEvents_ = std::make_unique<tIntTimerEventsManager>(*timerEventsTable_, timerOptions);
    timerEvents_->SetOnEvent([this](int32_t eventID) { TimerCallEvent(eventID); });
    conferences_ = std::make_unique<tConfManager>();
    messages_ = std::make_unique<tMessageHolder>();
    nextSessionID_ = 1;
    channels_ = std::make_unique<std::array<std::atomic<tChanSession*>, kNodeCount>>();
    for (auto& slot : *channels_) slot.store(nullptr, std::memory_order_relaxed);
    queues_ = std::make_unique<tSystemQueues>();
    pendingList_ = std::make_unique<std::list<void*>>();
    syncEvents_ = std::make_unique<tSyncEventHolder>();
    // The default looks at addTask_ at each call, so a table made without a queue reports the main
    // thread as not running and PostTask refuses.
    mainThreadRunning_ = options.MainThreadRunning ? std::move(options.MainThreadRunning)
                                                   : std::function<bool()>([this] { return bool(addTask_); });
    externalEventsTable_ = std::make_unique<SettingsExternalEvents>(settingsFileName);
    externalEvents_ = std::make_unique<tExternalEventsHolder>(*externalEventsTable_);
    plugins_ = std::make_unique<tPluginManager>(
        options.PluginFolder.empty() ? PluginFolderFor(settingsFileName) : options.PluginFolder,
        options.PluginsIniFileName.empty() ? PluginsIniFileNameFor(settingsFileName) : options.PluginsIniFileName,
        [this](std::string_view plugin, int32_t id, std::string_view event, std::string_view params) {
            return OnPluginSysCall(plugin, id, event, params);
        },
        [this](int32_t session, std::string_view plugin, int32_t length, const void* data) {
            OnPluginMessage(session, plugin, length, data);
        });
    dataCache_ = std::make_unique<TSimpleDataCache>(kCollectedDataLimit);
    callManagerSubscribers_.Clear();
    connectionManagerSubscribers_.Clear();
    conferenceManagerSubscribers_.Clear();
    // The callback captures the table, so the destructor has to finalise the recording service
    // before the table's parts go.
    if (services_.Recording)
        services_.Recording->Initialize(
            [this](int32_t kind, int32_t node, int32_t first, int32_t second) { OnRecording(kind, node, first, second); });
    if (systemTimers_) {
        sysCalls_ = std::make_unique<tSysCalls>(*this, *systemTimers_, std::move(options.SysCalls));
        // An entry handed in through the options stays in place; the table's own one only fills an
        // empty slot.
        if (!services_.SysCalls) services_.SysCalls = sysCalls_.get();
    }
    // The pointer is stored before the gate opens, so a call admitted by the gate finds a table
    // whose parts are all made.
    ChansSessions.store(this);
    SysCallGate.Open();
}

tChansSessions::~tChansSessions() {
    if (systemTimers_) systemTimers_->SetOnTimer(nullptr);  // returns once a timer handler in progress has ended
    // Plugins first: their threads call into the table.
    plugins_.reset();
    // Library threads go on calling until their libraries are finalised below: from now on they
    // get an error result. A call waiting for a node request answer is woken without one (no
    // answer comes any more), so that none keeps the gate from emptying.
    SysCallGate.Refuse();
    syncEvents_->CancelAll();
    SysCallGate.WaitUntilEmpty();
    // Cleared only once the gate is empty, so no admitted call loses the table halfway.
    ChansSessions.store(nullptr);
    timerEvents_->SetOnEvent(nullptr);  // waits for a calendar event in progress
    callManagerSubscribers_.Clear();
    connectionManagerSubscribers_.Clear();
    conferenceManagerSubscribers_.Clear();
    if (services_.Recording) services_.Recording->Finalize();
    // The libraries are finalised (and stop their threads) while the queues, the call manager and
    // the channel sessions that a call still in progress may reach are alive.
    activeSessions_.reset();
    dataCache_.reset();  // a library's last server command may still have reached it
    queues_.reset();
    callManager_.reset();
    // The slots are emptied after the scenario libraries are gone, because a call still running
    // there may hold a channel session.
    for (auto& slot : *channels_) delete slot.exchange(nullptr);
    conferences_.reset();
    timerEvents_.reset();  // stops its thread and waits for it
    timerEventsTable_.reset();
    syncEvents_.reset();
    externalEvents_.reset();
    externalEventsTable_.reset();
    pendingList_.reset();
    messages_.reset();
    // Freed before the system timers, which it was given by reference when it was made.
    sysCalls_.reset();
    systemTimers_.reset();
}

// --- The table ----------------------------------------------------------------------------------------

void tChansSessions::Lock(const char*) { blk_.Lock(); }
void tChansSessions::Unlock() { blk_.Unlock(); }

uint32_t tChansSessions::Now() const { return tick_(); }

// Null for a node out of range and for one that was never served, so callers must check. The
// acquire load pairs with the release store in SetupChannel: whoever sees the pointer also sees a
// fully constructed session.
tChanSession* tChansSessions::GetSession(int32_t node) {
    if (!IsValidNode(node)) return nullptr;
    return (*channels_)[static_cast<size_t>(node)].load(std::memory_order_acquire);
}

// Follows a channel record. The first record that marks the node as served creates its session; a
// later one that marks it unserved only empties the state and the cache. The object itself is kept
// until the table is destroyed, so pointers handed out earlier stay valid.
void tChansSessions::SetupChannel(const ChannelRec& rec) {
    const int32_t node = rec.NodeNumber();
    const bool served = static_cast<uint8_t>(rec.Bytes()[29]) != 0;
    platform::ScopedLock g(blk_.Mutex());  // the channel session slots and the session's fields
    tChanSession* session = GetSession(node);
    if (!session) {
        if (!IsValidNode(node) || !served) return;
        auto& slot = (*channels_)[static_cast<size_t>(node)];
        if (!slot.load(std::memory_order_relaxed)) slot.store(new tChanSession, std::memory_order_release);
        return;
    }
    if (!served) {
        session->State = cssEmpty;
        session->Cache.clear();
    }
}

void tChansSessions::SetSessionID(int32_t node, tChanSession& session, int32_t sessionID) {
    platform::ScopedLock g(blk_.Mutex());
    // The index needs the old identifier to find the entry it moves, so this comes before the
    // field is overwritten.
    sessionNodes_.Rebind(node, session.SessionID, sessionID);
    session.SessionID = sessionID;
}

void tChansSessions::NodesOfSession(int32_t sessionID, tSessionNodes& nodes) {
    platform::ScopedLock g(blk_.Mutex());
    sessionNodes_.NodesOf(sessionID, nodes);
}

// Both look-ups run under one hold of the lock, so the node can't be bound to another session
// between them. As it goes through NodeOfSession, it finds only a channel in the incoming call
// phase.
tChanSession* tChansSessions::FindSession(int32_t sessionID) {
    platform::ScopedLock g(blk_.Mutex());
    const int32_t node = NodeOfSession(sessionID);
    return node >= 0 ? GetSession(node) : nullptr;
}

// Hands out identifiers in rising order and skips those in use; -1 means the attempts ran out, so
// callers must test for it. The lock covers the counter and the check against the node index, but
// the identifier is not reserved until it is bound or opened.
int32_t tChansSessions::NewSessionID() {
    platform::ScopedLock g(blk_.Mutex());  // the session identifiers in use
    for (int64_t attempts = 0;;) {
        int32_t candidate = nextSessionID_;
        // After 2147483636 the counter reaches 2147483637 and goes back to 1, not 0, because 0
        // marks a slot without a session.
        if (++nextSessionID_ >= kLastSessionID + 1) nextSessionID_ = 1;
        // In use: bound to a node in any state, or open without a channel (after a wrap round).
        // Both are index look-ups; the identifiers run on, so a fresh one is almost always free.
        if (sessionNodes_.FirstNode(candidate) < 0 && !activeSessions_->GetSessionEntry(candidate)) return candidate;
        if (++attempts >= kSessionIDAttempts) return -1;
    }
}

// The first node, in node order, that belongs to the session and is in cssProcessIncomingCall, or
// -1. A session that holds only outgoing or waiting channels therefore gives -1 although the index
// knows its nodes; NodesOfSession lists those as well.
int32_t tChansSessions::NodeOfSession(int32_t sessionID) {
    if (sessionID == 0) return -1;
    platform::ScopedLock g(blk_.Mutex());
    tSessionNodes nodes;
    sessionNodes_.NodesOf(sessionID, nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
        tChanSession* s = GetSession(nodes[i]);
        if (s && s->State == cssProcessIncomingCall && s->SessionID == sessionID) return nodes[i];
    }
    return -1;
}

// Lets go of what hangs on the identifier first, the waiting redirects and the transfer, and
// closes the session last.
void tChansSessions::ReleaseSessionID(int32_t sessionID) {
    int32_t chosen = -1;
    DropPendingRedirects(sessionID);
    callManager_->CloseTransfer(sessionID, chosen);
    activeSessions_->CloseSession(sessionID);
}

namespace {
// The nodes of a session in node order; identifier 0 is every slot without a session, which only
// a whole walk finds (no per-call path asks for it).
template <typename F>
void ForEachNodeOf(tChansSessions& table, int32_t sessionID, F&& f) VARN_REQUIRES(table.Mutex()) {
    // The index holds no nodes for identifier 0, so the slots themselves are searched.
    if (sessionID == 0) {
        for (int32_t node = 0; node < kNodeCount; ++node) {
            tChanSession* s = table.GetSession(node);
            if (s && s->SessionID == 0) f(node, *s);
        }
        return;
    }
    tSessionNodes nodes;
    table.NodesOfSession(sessionID, nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A handler called for an earlier node may have moved this one to another session.
        tChanSession* s = table.GetSession(nodes[i]);
        if (s && s->SessionID == sessionID) f(nodes[i], *s);
    }
}
}  // namespace

// The list receives the table's own pointers, not copies. They stay valid after the return, but
// their fields may be read only under TBLK's lock, so a caller who needs them should already hold
// it.
void tChansSessions::ListSessions(std::vector<tChanSession*>& list, int32_t sessionID) {
    platform::ScopedLock g(blk_.Mutex());
    list.clear();
    ForEachNodeOf(*this, sessionID, [&](int32_t, tChanSession& s) { list.push_back(&s); });
}

int32_t tChansSessions::QueueLength(int32_t queueID) { return queues_->QueueLength(queueID); }

// Sets only the flag on each of the session's channels; from then on DeliverOrCache stores their
// events until ResumeEvents clears it.
void tChansSessions::SuspendEvents(int32_t sessionID) {
    platform::ScopedLock g(blk_.Mutex());
    ForEachNodeOf(*this, sessionID, [&](int32_t node, tChanSession& s) {
        s.CacheOn = true;
        ServiceLog(Format("SYSTEM: Suspend resource events [Node=%d, servID=%d]", node, sessionID));
    });
}

// The lock is held through the whole replay, so an event that another thread raises under it waits
// until the cached ones are through and the order is kept. If the session has no entry any more,
// its cached events are logged and dropped.
void tChansSessions::ResumeEvents(int32_t sessionID) {
    platform::ScopedLock g(blk_.Mutex());
    std::shared_ptr<TScenarioEntry> entry = activeSessions_->GetSessionEntry(sessionID);
    ForEachNodeOf(*this, sessionID, [&](int32_t node, tChanSession& s) {
        // Cleared before the replay, so an event that the scenario itself causes meanwhile goes
        // straight to it and is not stored in a cache nobody would replay.
        s.CacheOn = false;
        // Taken out first: a replayed event may make the scenario touch this channel again.
        std::deque<tChanCashElement> cached;
        cached.swap(s.Cache);
        for (const tChanCashElement& e : cached) {
            ServiceLog(Format("SYSTEM: Resume resource events [Node=%d, event=%d, servID=%d]", node,
                              static_cast<int32_t>(e.Code), sessionID));
            platform::FaultSessionScope named(sessionID);
            // An event cached without a record passes 0, not the address of an empty string. The
            // record belongs to the local list, so the library may use it only during the call.
            if (entry && entry->autoProcessMessage)
                entry->autoProcessMessage(sessionID, e.Code,
                                          e.Data.empty() ? 0 : reinterpret_cast<intptr_t>(e.Data.data()), 0, 0,
                                          nullptr);
        }
        ServiceLog(Format("SYSTEM: Cash closed [Node=%d, servID=%d]", node, sessionID));
    });
}

// Returns false when the session or its library handler does not exist; errorCode and result are
// then left as the caller set them, so they need a starting value.
bool tChansSessions::DeliverStraight(int32_t sessionID, uint32_t code, const void* record, int32_t* errorCode,
                                     int32_t* result) {
    // The shared pointer keeps the entry alive through the call, even if the handler closes its
    // own session.
    std::shared_ptr<TScenarioEntry> entry = activeSessions_->GetSessionEntry(sessionID);
    if (!entry || !entry->autoProcessMessage) return false;
    platform::FaultSessionScope named(sessionID);  // a crash inside the library names the session
    const int32_t r = entry->autoProcessMessage(sessionID, code, reinterpret_cast<intptr_t>(record), 0, 0, errorCode);
    if (result) *result = r;
    return true;
}

// False means that the scenario has not received the event, whether it was cached, dropped as
// overflow or had no session to go to. Callers can't tell these cases apart by the result.
bool tChansSessions::DeliverOrCache(tChanSession& session, int32_t node, uint32_t code, std::string_view record,
                                    const char* overflowLine, int32_t* errorCode) {
    // Only the pointer goes to the library, not the length, so the record must carry its own
    // layout.
    if (!session.CacheOn) return DeliverStraight(session.SessionID, code, record.data(), errorCode);
    // Tested before the insertion: with 100 events cached the next one still fits and makes 101,
    // and the one after it is logged and dropped. The oldest events are the ones that are kept.
    if (session.Cache.size() <= kCacheBound) {
        // The record is copied because the caller's buffer need not last until the replay.
        session.Cache.push_back(tChanCashElement{code, Now(), std::string(record)});
    } else {
        // The text's two %d take the session identifier first and the node second.
        ServiceLog(Format(overflowLine, session.SessionID, node));
    }
    return false;
}

void tChansSessions::SetPermanentlyHeld(int32_t node, bool held) {
    if (!IsValidNode(node)) return;
    // These marks have a lock of their own, so they can be set and read without TBLK's lock.
    std::lock_guard g(permanentLock_);
    permanent_.set(static_cast<size_t>(node), held);
}

bool tChansSessions::IsPermanentlyHeld(int32_t node) const {
    if (!IsValidNode(node)) return false;
    std::lock_guard g(permanentLock_);
    return permanent_.test(static_cast<size_t>(node));
}

// Takes no lock itself: the caller must hold TBLK's, which its declaration demands. A node out of
// range is ignored.
void tChansSessions::MarkTaken(int32_t node, bool taken) {
    if (IsValidNode(node)) taken_.set(static_cast<size_t>(node), taken);
}

// Reports state 0 for each node this service holds, as if the hardware had reported it node by
// node, all under one hold of the lock.
void tChansSessions::HardwareStopped() {
    platform::ScopedLock g(blk_.Mutex());
    for (int32_t node = 0; node < kNodeCount; ++node)
        if (blk_.IsNodeMine(node)) OnNodeState(node, 0);
}

// Lets go of every node as the table would on single notices. A node held by this service goes
// through the state event and then the take-over path with mode 0; for the others only a pending
// wait is reset.
void tChansSessions::ServerLinkLost() {
    platform::ScopedLock g(blk_.Mutex());
    const int32_t own = blk_.OwnId();
    for (int32_t node = 0; node < kNodeCount; ++node) {
        if (!blk_.IsNodeMine(node)) {
            // The take asked for an offer that came just before the drop is never answered: the
            // channel waits for the next offer again.
            if (tChanSession* s = GetSession(node); s && s->State == cssWaitIncomingNode) s->State = cssEmpty;
            continue;
        }
        OnNodeState(node, 0);
        NodeTaken(node, 0, own);
        // Cleared here only after both handlers have run, so neither finds the owner already wiped
        // by this loop.
        if (NodeRec* n = blk_.NodeAt(node)) n->Owner = -1;
    }
}

// False means the task was not queued and nothing will retry it, so the caller has to deal with
// the loss. The queue gets the address and length of the caller's string.
bool tChansSessions::PostTask(const std::string& task) {
    if (!addTask_ || !mainThreadRunning_()) return false;
    addTask_(task.data(), static_cast<uint32_t>(task.size()), 1);
    return true;
}

// --- The scenario sessions ----------------------------------------------------------------------------

void tChansSessions::CloseAllSessions() { activeSessions_->CloseAllSessions(); }

SessionsTableParts::DeleteOutcome tChansSessions::DeletePostponedScenario(int32_t scenarioNumber) {
    DeleteOutcome out;
    TActiveSCNListDescriber d;
    // The name is read before the deletion, because the look-up by number may find nothing
    // afterwards. For an unknown number the name stays empty.
    if (activeSessions_->GetScenarioByID(scenarioNumber, d)) out.ScenarioName = d.Name;
    out.StateName = std::string(ScenarioStateName(activeSessions_->DeleteScenario(scenarioNumber)));
    return out;
}

// The factory keeps its own copy of the options and copies them again for each table, so it can be
// called more than once although the constructor moves its options away.
SessionsTableFactory EngineSessionsFactory(tChansSessions::Options options) {
    return [options](const SessionsTableContext& context) -> std::unique_ptr<SessionsTableParts> {
        return std::make_unique<tChansSessions>(context, options);
    };
}

}  // namespace varn
