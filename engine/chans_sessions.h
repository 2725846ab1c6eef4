// tChansSessions: the channel sessions table, one slot per node, and the owner of the engine
// services that scenario commands reach. Its operations serialise on the hardware control
// object's re-entrant lock: TBLK holds it while it raises an event, so the event handlers here and
// the scenario's autoProcessMessage run under it. The main thread calls it through
// SessionsTableParts (mainthread/main_thread_seams.h), which it implements itself: the
// operations marked override below, each in the section of its file.
//
// Where the members live, section by section below:
//   The table, construction and the owned services   chans_sessions.cpp
//   Incoming calls and node take-over                incoming_call.cpp, node_request_answer.cpp
//   Transfers and redirects                          transfers.cpp
//   Channel events and TBLK's event slots            event_delivery.cpp
//   Calendar and automatic sessions                  calendar.cpp
//   Plugins and external events                      plugin_calls.cpp
//   Generated scenarios and message-service events   generated_scenarios.cpp
//   Server notifications                             operator_calls.cpp
//   The system call entry                            sys_calls.cpp (tSysCalls does the work)
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blk/blk.h"
#include "blk/channel_table.h"
#include "engine/call_data.h"
#include "engine/chan_session.h"
#include "engine/engine_seams.h"
#include "engine/session_node_index.h"
#include "engine/sys_call_options.h"
#include "engine/subscriber_list.h"
#include "mainthread/main_thread_seams.h"
#include "platform/guarded_ref.h"
#include "plugins/plugin_manager.h"
#include "scenarios/active_scn_list.h"
#include "scenarios/del_scenario_task.h"
#include "sdk/varn_syscalls.h"
#include "services/call_manager.h"
#include "services/conf_manager.h"
#include "services/data_cache.h"
#include "services/external_events.h"
#include "services/message_holder.h"
#include "services/sync_events.h"
#include "services/system_queues.h"
#include "services/timer_events.h"

namespace varn {

class TBLK;
class tSysCalls;
class tSystemTimers;

class tChansSessions : public SessionsTableParts {
public:
    static constexpr int32_t kLastSessionID = 0x7FFFFFF4;  // 2147483636
    static constexpr int32_t kSessionIDAttempts = 0x7FFFFFFA;
    static constexpr size_t kCacheBound = 100;  // an event is cached while the cache holds at most this many
    static constexpr uint32_t kFreeNodeHoldMs = 1000;
    static constexpr int32_t kNodeReleasedError = 18;

    struct Options {
        std::function<uint32_t()> TickCount;  // default: the platform's tick count
        TAddTask AddTask;                     // the main thread's task queue (postponed deletions)
        EngineServiceParts Services;          // default: none of them
        bool StartTimerEventsThread = true;
        // Whether the main thread still takes tasks; default: while AddTask is given.
        std::function<bool()> MainThreadRunning;
        // The plugin folder and the plugin settings file; default: beside the settings file.
        std::string PluginFolder;
        std::string PluginsIniFileName;
        // The settings of the table's own system call entry (the constructor with the main thread's context).
        tSysCallOptions SysCalls;
    };

    tChansSessions(TBLK& blk, std::string settingsFileName, std::string scenarioFolder);
    tChansSessions(TBLK& blk, std::string settingsFileName, std::string scenarioFolder, Options options);
    // As the main thread makes it: on its hardware control object and task queue, with the system
    // timers and the engine's own system call entry (tSysCalls), which the table owns. The timers
    // are made first and freed last.
    tChansSessions(const SessionsTableContext& context, Options options);
    ~tChansSessions() override;
    tChansSessions(const tChansSessions&) = delete;
    tChansSessions& operator=(const tChansSessions&) = delete;

    // --- The table (chans_sessions.cpp) ---------------------------------------------------------------
    // TBLK's lock under the name the compiler ties to the fields it guards here (the sessions' own
    // among them), for those who reach the table from outside it.
    platform::RecursiveMutex& Mutex() VARN_RETURN_CAPABILITY(blk_.Mutex()) { return blk_.Mutex(); }
    void Lock(const char* label) VARN_ACQUIRE(blk_.Mutex());
    void Unlock() VARN_RELEASE(blk_.Mutex());
    // A node's channel session: its fields are under TBLK's lock, so only a holder reaches it.
    tChanSession* GetSession(int32_t node) VARN_REQUIRES(blk_.Mutex());
    void SetupChannel(const ChannelRec& rec) override;
    int32_t NewSessionID();
    // The next candidate identifier (a restart that must not reuse recent identifiers; tests).
    void SeedNextSessionID(int32_t next) {
        platform::ScopedLock g(blk_.Mutex());
        nextSessionID_ = next;
    }
    // Every change of a slot's SessionID goes through here, so that the index of each session's
    // nodes stays in step. Under TBLK's lock.
    void SetSessionID(int32_t node, tChanSession& session, int32_t sessionID);
    // The nodes whose SessionID is the identifier, in node order (a copy; identifier 0: none).
    void NodesOfSession(int32_t sessionID, tSessionNodes& nodes);
    tChanSession* FindSession(int32_t sessionID);
    int32_t NodeOfSession(int32_t sessionID);
    void ReleaseSessionID(int32_t sessionID);
    void ListSessions(std::vector<tChanSession*>& list, int32_t sessionID);
    int32_t QueueLength(int32_t queueID);
    void SuspendEvents(int32_t sessionID);
    void ResumeEvents(int32_t sessionID);
    void HardwareStopped() override;
    void ServerLinkLost() override;
    // The last step of every channel event: straight to the scenario session, or into the cache.
    // overflowLine is the event's overflow text with its two %d. errorCode is handed to the scenario
    // when the record goes straight to it. True when the scenario session received the record.
    bool DeliverOrCache(tChanSession& session, int32_t node, uint32_t code, std::string_view record,
                        const char* overflowLine, int32_t* errorCode = nullptr);
    // Straight to the scenario session when it exists (never cached); its result, or none.
    bool DeliverStraight(int32_t sessionID, uint32_t code, const void* record, int32_t* errorCode = nullptr,
                         int32_t* result = nullptr);
    // Nodes this service keeps held for itself: never freed as strays.
    void SetPermanentlyHeld(int32_t node, bool held);
    bool IsPermanentlyHeld(int32_t node) const;
    // Whether this table saw the node taken for this service and has not let it go since.
    bool TakenMark(int32_t node) const {
        platform::ScopedLock g(blk_.Mutex());
        return IsValidNode(node) && taken_.test(static_cast<size_t>(node));
    }

    // --- Incoming calls and node take-over (incoming_call.cpp) ------------------------------------
    void IncomingCall(const IncomingCallRec& call, int32_t category) override;
    void NodeTaken(int32_t node, uint8_t mode, int32_t serviceID);
    void DialOut(int32_t node, std::string_view number, int32_t aonIndex, int32_t category);
    // The server's answer to a node request or list request (message 118, the whole payload;
    // node_request_answer.cpp).
    void NodeRequestAnswer(std::string_view payload) override;

    // --- Transfers and redirects (transfers.cpp) ---------------------------------------------------
    // Server message 17 after its code byte: Kind, the sending service's identifier, the payload.
    void TransferCommand(std::string_view message) override;
    // TASK_AUTOSCENARIO_INREDIR: 0 open an internal redirect's target, 1 wait for redirect data,
    // 2 redirect data; sessionID is the calling session.
    void AutoScenarioInRedir(int32_t subKind, int32_t sessionID, std::string_view record) override;
    // Queues TASK_AUTOSCENARIO_INREDIR for the main thread; 2.
    int32_t PostRedirectTask(int32_t subKind, int32_t sessionID, std::string_view record);
    // Offers the call of a redirect record to its target service(s): 2 when at least one offer
    // went out, otherwise 1 with the error.
    int32_t OfferToServices(int32_t sessionID, std::string_view record, int32_t* errorOut);
    // Session end: the session's outgoing transfer is closed and its chosen service told.
    void CloseSessionTransfer(int32_t sessionID);
    // An internal redirect from source waits for target's hand-over; the hand-over takes it (true
    // when it was waiting). A session's end drops the redirects it took part in.
    void AddPendingRedirect(int32_t source, int32_t target);
    bool TakePendingRedirect(int32_t source, int32_t target);
    void DropPendingRedirects(int32_t sessionID);
    // Server message 17 to another service: 17, Kind, 1, the service, the payload.
    static std::string SessionMessage(int32_t kind, int32_t service, std::string_view payload);
    // The call data text of a redirect record (what kind 4 carries).
    std::string BuildCallData(std::string_view record);
    std::string OfferRecord(int32_t sessionID, std::string_view record);

    // --- Channel events (raised by TBLK under its lock; event_delivery.cpp) ---------------------
    void OnCall(int32_t node, int32_t callAttribute) VARN_REQUIRES(blk_.Mutex());
    void OnAON(int32_t node, std::string_view aon) VARN_REQUIRES(blk_.Mutex());
    // digit: the character the key's code decodes to (DtmfDigit in event_delivery.cpp).
    void OnDtmf(int32_t node, char digit) VARN_REQUIRES(blk_.Mutex());
    void OnDigit(int32_t node, int32_t value) VARN_REQUIRES(blk_.Mutex());
    void OnBusy(int32_t node, int32_t value) VARN_REQUIRES(blk_.Mutex());
    void OnError(int32_t node, int32_t errorCode) VARN_REQUIRES(blk_.Mutex());
    void OnFree(int32_t node) VARN_REQUIRES(blk_.Mutex());
    void OnAnswer(int32_t node) VARN_REQUIRES(blk_.Mutex());
    void OnBridged(int32_t node, int32_t value) VARN_REQUIRES(blk_.Mutex());
    // These three take their event's values in the event's order (TBLK's EvVoice, EvModemOp, EvExtVoice).
    void OnVoice(int32_t node, int32_t mode, bool flag, std::string_view data) VARN_REQUIRES(blk_.Mutex());
    void OnModemOp(int32_t node, int32_t operation, int32_t length, std::string_view data) VARN_REQUIRES(blk_.Mutex());
    void OnExtVoice(int32_t node, int32_t code, std::string_view list, int32_t byte6, int32_t byte5)
        VARN_REQUIRES(blk_.Mutex());
    void OnNoTran(int32_t node) VARN_REQUIRES(blk_.Mutex());
    void OnNumber(int32_t node, std::string_view number) VARN_REQUIRES(blk_.Mutex());
    void OnNodeState(int32_t node, uint8_t stateKind) VARN_REQUIRES(blk_.Mutex());
    void OnConferenceInfo(int32_t conference, std::span<const int32_t> members, bool closed)
        VARN_REQUIRES(blk_.Mutex());
    // The system timers thread.
    void OnTimer(int32_t sessionID, uint32_t timerID, uint32_t fireCount);
    // The recording bridge.
    void OnRecording(int32_t kind, int32_t node, int32_t first, int32_t second);

    // Points TBLK's event slots (position 1 of the multicast ones), and the system timers' handler
    // when the table owns them, at the handlers above.
    void AttachBlkEvents() override;
    void DetachBlkEvents() override;

    // --- Calendar and automatic sessions (calendar.cpp) ----------------------------------------
    // Posts the task that starts an automatic session of the scenario.
    void TimerCallEvent(int32_t scenarioNumber);
    // Every scenario whose library asks for an automatic session gets the task above.
    void PollAutomaticScenarios() override;
    // Posts TASK_EVENT_SCENARIO; false when the main thread no longer takes tasks.
    bool PostEventScenario(int32_t scenarioNumber, std::string_view eventName, std::string_view params);

    // --- Plugins and external events (plugin_calls.cpp) ------------------------------------------
    // The plugin manager's handlers, on the plugin's thread: they only queue work.
    void OnPluginMessage(int32_t sessionID, std::string_view pluginName, int32_t dataLength, const void* data);
    int32_t OnPluginSysCall(std::string_view pluginName, int32_t eventID, std::string_view eventName,
                            std::string_view params);
    // The main thread's TASK_PLUGIN_MSG: the plugin message record to the session.
    void DeliverPluginMessage(int32_t sessionID, std::string_view pluginName, const std::string_view* data) override;
    // System call 0x2001000A: the session's plugin message record to the named plugin.
    int32_t PluginMessageSysCall(int32_t sessionID, void* data, int32_t* errorOut);

    // --- Generated scenarios and message-service events (generated_scenarios.cpp) --------------
    // Opens a session without a channel for the scenario; true when it stayed open.
    bool GenerateScenario(std::string_view eventName, int32_t scenarioNumber, std::string_view params,
                          int32_t* sessionID = nullptr) override;
    // Server message 212 with second byte 0x65, the whole payload.
    void MessageServiceReport(std::string_view payload) override;
    void DeliverMessageEvent(int32_t sessionID, uint8_t messageType, const std::vector<std::string>& properties,
                             uint8_t kind);
    // System call 0x20010010: a message sent through the server's message service.
    int32_t MessageServiceSendSysCall(int32_t sessionID, void* data, int32_t* errorOut);

    // --- Owned services and state (chans_sessions.cpp) ------------------------------------------
    TBLK& Blk() { return blk_; }
    TActiveSCNList& ActiveSessions() { return *activeSessions_; }
    // Asks every scenario session to end and waits up to about a minute.
    void CloseAllSessions() override;
    // TASK_DEL_SCENARIO: the postponed deletion of the scenario, once its last session has ended.
    DeleteOutcome DeletePostponedScenario(int32_t scenarioNumber) override;
    tSystemQueues& Queues() { return *queues_; }
    tSyncEventHolder& SyncEvents() { return *syncEvents_; }
    tMessageHolder& Messages() { return *messages_; }
    tAutoCallManager& CallManager() { return *callManager_; }
    tIntTimerEventsManager& TimerEvents() { return *timerEvents_; }
    tExternalEventsHolder& ExternalEvents() { return *externalEvents_; }
    tPluginManager& Plugins() { return *plugins_; }
    const EngineServiceParts& Services() const { return services_; }
    // The system call entry when none was registered (the engine's own); before sessions open.
    void SetSysCallPart(SysCallPart* part) {
        if (!services_.SysCalls) services_.SysCalls = part;
    }
    uint32_t TickNow() const { return Now(); }
    bool Terminating() const { return terminating_.load(); }
    void SetTerminating(bool on) { terminating_.store(on); }
    const std::string& ScenarioFolder() const { return scenarioFolder_; }

    tConfManager& Conferences() { return *conferences_; }
    TSimpleDataCache& DataCache() { return *dataCache_; }

    // --- Server notifications (the main thread; operator_calls.cpp) ----------------------------
    // Subscriber lists of the server's manager notifications.
    tSubscriberList& CallManagerSubscribers() { return callManagerSubscribers_; }
    tSubscriberList& ConnectionManagerSubscribers() { return connectionManagerSubscribers_; }
    tSubscriberList& ConferenceManagerSubscribers() { return conferenceManagerSubscribers_; }
    std::vector<int32_t> CallManagerList() override { return callManagerSubscribers_.SubscriberArray(); }
    std::vector<int32_t> ConnManagerList() override { return connectionManagerSubscribers_.SubscriberArray(); }
    std::vector<int32_t> ConfManagerList() override { return conferenceManagerSubscribers_.SubscriberArray(); }
    // kind: 0 the call manager, 1 the connection manager, 2 the conference manager.
    // A piece of collected data; the whole collection goes to the session with the last piece.
    // Data for a session that does not exist is dropped: nothing could ever take it out.
    void DeliverCollected(int32_t sessionID, std::string_view data, int32_t kind, bool final) override;
    // Forgets what the session was collecting, of every kind.
    void DropCollected(int32_t sessionID);
    // The bytes that all collections may hold together (the server decides how many pieces come);
    // a collection that would pass it is dropped whole, its last piece delivers nothing.
    static constexpr size_t kCollectedDataLimit = 64u << 20;
    void DeliverSingle(int32_t sessionID, std::string_view data, int32_t kind, uint8_t flag) override;
    void DeliverConferenceReply(int32_t sessionID, int32_t value, std::string_view text) override;
    // The data cache key of a session's collected notifications of one kind: the kind in the high
    // half, the session in the low one, so that no two kinds or sessions share an item.
    static int64_t CollectedKey(int32_t kind, int32_t sessionID) {
        return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32) |
                                    static_cast<uint32_t>(sessionID));
    }

    // --- The system call entry (sys_calls.cpp) -----------------------------------------------------
    // The engine's system call entry, as handed to autoOpenSession.
    static int32_t VARN_CALL SysCall(int32_t scenarioID, int32_t sessionID, uint32_t code, void* data,
                                     intptr_t arg5, intptr_t arg6, int32_t* errorOut);

private:
    // ownSystemCalls: the table makes the system timers and its own system call entry.
    tChansSessions(TBLK& blk, std::string settingsFileName, std::string scenarioFolder, Options options,
                   bool ownSystemCalls);
    uint32_t Now() const;
    bool CommandsPending(int32_t node);
    // Frees a node this service holds for no scenario session.
    void StrayNodeRelease(int32_t node);
    void FreeNode(int32_t node);
    // Common path of the handlers with a node record and a stray release.
    void NodeEvent(int32_t node, uint32_t code, int32_t value, const char* overflowLine) VARN_REQUIRES(blk_.Mutex());
    void OnOffline(int32_t node) VARN_REQUIRES(blk_.Mutex());
    void OpenIncomingSession(int32_t node, tChanSession& session) VARN_REQUIRES(blk_.Mutex());
    void OpenFailureCleanUp(int32_t node, tChanSession& session);
    void CompleteOutgoingCall(int32_t node, tChanSession& session);
    std::string IncomingCallVariables(int32_t node, const tChanSession& session, std::string_view params)
        VARN_REQUIRES(blk_.Mutex());
    void MarkTaken(int32_t node, bool taken) VARN_REQUIRES(blk_.Mutex());
    // Queues an internal task while the main thread takes tasks.
    bool PostTask(const std::string& task);
    // Transfers.
    void OpenRedirectTarget(int32_t sourceID, std::string record);
    void RedirectData(int32_t caller, std::string record, bool wait);
    void OnOffer(int32_t sender, std::string_view offer);
    void OnCancel(int32_t sender, std::string_view payload);
    void OnAccept(int32_t sender, std::string_view payload);
    void OnCallData(int32_t sender, std::string_view payload);
    void OnHandOver(int32_t sender, std::string_view payload);
    void OnQuery(int32_t sender, std::string_view payload);
    static std::string_view CallDataText(std::string_view data);
    void TakeOverCalls(const tNameValueText& data, int32_t newID);
    void ReleaseTakenOverCalls(const tNameValueText& data, bool freeHeldNodes);
    void OpenTransferredSession(const tCallReceverTransaction& t);

    // Made by the main thread's constructor, before everything else and freed after it (none for
    // a table made without: tests bring their own).
    std::unique_ptr<tSystemTimers> systemTimers_;
    TBLK& blk_;
    std::function<uint32_t()> tick_;
    TAddTask addTask_;
    EngineServiceParts services_;

    // Fields in the table's own order.
    std::recursive_mutex ownLock_;  // kept for the fields' order; the table serialises on TBLK's lock
    std::string scenarioFolder_;
    std::atomic<bool> terminating_{false};
    std::unique_ptr<TActiveSCNList> activeSessions_;
    std::unique_ptr<tAutoCallManager> callManager_;
    std::unique_ptr<tTimerEventsTable> timerEventsTable_;
    std::unique_ptr<tIntTimerEventsManager> timerEvents_;
    std::unique_ptr<tConfManager> conferences_;
    std::unique_ptr<tMessageHolder> messages_;
    int32_t nextSessionID_ VARN_GUARDED_BY(blk_.Mutex()) = 1;
    // Slots are filled once and emptied only by the destructor; readers take no lock.
    std::unique_ptr<std::array<std::atomic<tChanSession*>, kNodeCount>> channels_;
    std::unique_ptr<tSystemQueues> queues_;
    std::unique_ptr<std::list<void*>> pendingList_;  // created and freed with the table, never used
    std::unique_ptr<tSyncEventHolder> syncEvents_;
    tSessionNodeIndex sessionNodes_;  // under TBLK's lock
    std::unique_ptr<TSimpleDataCache> dataCache_;
    std::function<bool()> mainThreadRunning_;
    std::unique_ptr<tExternalEventsTable> externalEventsTable_;
    std::unique_ptr<tExternalEventsHolder> externalEvents_;
    std::unique_ptr<tPluginManager> plugins_;
    tSubscriberList callManagerSubscribers_, connectionManagerSubscribers_, conferenceManagerSubscribers_;

    std::mutex pendingRedirectsLock_;
    std::vector<std::pair<int32_t, int32_t>> pendingRedirects_;  // (source, target)

    std::unique_ptr<tSysCalls> sysCalls_;  // with systemTimers_, after the rest of the table

    mutable std::mutex permanentLock_;
    std::bitset<kNodeCount> permanent_;
    std::bitset<kNodeCount> taken_ VARN_GUARDED_BY(blk_.Mutex());
};

// The factory the main thread calls: a table as the main thread makes it, with these options (tests).
SessionsTableFactory EngineSessionsFactory(tChansSessions::Options options = {});

// The one channel sessions table of the process; set while it exists.
inline std::atomic<tChansSessions*> ChansSessions{nullptr};
// The system call entry's door to it: open while the table exists, closed (and emptied of the
// calls in progress) before the table frees its parts.
inline TCallGate SysCallGate;

}  // namespace varn
