// TBLK: the hardware control object. It owns the runtime node table, finds the handler of a node
// by its line type, dispatches incoming hardware events to it and reports to the session engine
// through its event slots. One re-entrant lock guards the object; the session engine shares it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blk/blk_event.h"
#include "blk/channel_table.h"
#include "blk/handler_registry.h"
#include "blk/node_owner.h"
#include "blk/node_rec.h"
#include "blk/service_identity.h"
#include "blk/system_param_block.h"
#include "platform/thread_annotations.h"

namespace varn {

class TChanelHandler;

class TBLK {
public:
    // The channel table and the handler registry outlive the object; the registry is complete by
    // then, and the table changes only through StoreChannel.
    TBLK(ChannelTable& channels, const HandlerRegistry& handlers);
    TBLK(const TBLK&) = delete;
    TBLK& operator=(const TBLK&) = delete;

    // For callers that combine several operations (the session engine).
    void Lock() VARN_ACQUIRE(lock_) { lock_.lock(); }
    void Unlock() VARN_RELEASE(lock_) { lock_.unlock(); }
    platform::RecursiveMutex& Mutex() VARN_RETURN_CAPABILITY(lock_) { return lock_; }

    // Every node reset by its handler (or a default one) and made free. Once, at start-up.
    void ResetAllNodes();

    // --- Identity and link state, set by the main thread -----------------------------------
    void SetIdentity(const ServiceIdentity& identity);
    ServiceIdentity Identity() const;
    int32_t OwnId() const { return ownId_.load(std::memory_order_relaxed); }
    bool HardwareLinkDown() const { return hardwareLinkDown_.load(); }
    void SetHardwareLinkDown(bool down) { hardwareLinkDown_.store(down); }
    SystemParamBlock& SystemParams() { return systemParams_; }
    const SystemParamBlock& SystemParams() const { return systemParams_; }

    // --- Node table and lookups -----------------------------------------------------------------
    // The runtime record of a node, none outside 0..7679; only under the lock.
    NodeRec* NodeAt(int32_t node) VARN_REQUIRES(lock_) { return IsValidNode(node) ? &nodes_[node] : nullptr; }
    const ChannelRec* ChannelAt(int32_t node) const { return channels_.At(node); }
    // A channel description from the server (message 14), stored under the lock; its node or -1.
    int32_t StoreChannel(std::string_view record);

    // The handler serving the node's line type; none for an unknown type or outside 0..7679.
    TChanelHandler* HandlerOf(int32_t node);
    bool IsNodeFree(int32_t node);
    bool IsNodeMine(int32_t node);
    int32_t FindNodeByName(std::string_view name);
    int32_t FindNodeOfType(std::string_view name, std::string_view lineType);
    int32_t FindPANode(std::string_view name);
    int32_t FindMGLNode(std::string_view name);
    int32_t FindAdaseDNode(std::string_view name);
    std::string NodePrefixText(int32_t node, int32_t slot);
    static bool IsValidAONIndex(int32_t index, bool extended);

    // --- Node ownership -----------------------------------------------------------------------
    void TakeNode(int32_t node, uint8_t mode, int32_t cause);
    void ApplyNodeOwner(const NodeOwnerRec& rec);
    void NodeOwnerResult(const NodeOwnerRec& rec);
    void LoadNodeOwner(int32_t node, uint8_t mode, int32_t owner, int32_t cause, int32_t info);

    // --- Incoming hardware messages -------------------------------------------------------------
    // A hardware event (server message 109, the whole payload starting with 0x6D).
    void OnComPort(const void* message, size_t length);
    void OnComPort(std::string_view message) { OnComPort(message.data(), message.size()); }
    // External voice event: the payload of message 212 after its type byte.
    void OnExtVoice(const void* payload, size_t length);

    // --- Server link entry points (whole payloads, type byte first) ----------------------------
    // 107: node ownership report.
    void OnNodeOwnerMessage(std::string_view payload);
    // 111: channel list. Logs its progress lines; true when the list was loaded, after which the
    // main thread arms its one-second tick.
    bool OnChannelList(std::string_view payload);
    // 212: external voice event. False when the payload is a message-service report (second byte
    // 0x65), which belongs to the session engine; the caller hands it on.
    bool OnExtVoiceMessage(std::string_view payload);

    // --- Channel commands of the session engine ------------------------------------------------
    // Each takes the lock, writes its "BLK" trace line and hands the work to the node's handler;
    // a node without a handler (or outside 0..7679) gets only the trace line.
    void ChanReset(int32_t node);
    void TerminateSequence(int32_t node);
    void ChanOn(int32_t node);
    void ChanOff(int32_t node);
    void ChanOff(int32_t node, uint8_t reason);
    void ChanBridge(int32_t node, int32_t node2, std::string_view number);
    void ChanHold(int32_t node);
    void ChanAlerting(int32_t node, uint8_t value);
    void DialDTMF(int32_t node, std::string_view number);
    void DialNumber(int32_t node, std::string_view number, int32_t aonIndex, int32_t callCategory);
    void ConnectPhraseEx(int32_t node, std::string_view phrase, uint8_t playOnes);
    void ConnMatr(int32_t node1, int32_t node2);
    void ConnNodeToListen(int32_t node, int32_t node2Listen);
    // No trace; true when the node has a handler.
    bool ModemOperation(int32_t node, uint8_t operation, int32_t length, std::string_view data);
    bool DoExtVoiceOperation(int32_t node, uint8_t mediaType, std::string_view voice, int32_t mode);

    // Operator headset commands: this service has no headset node, so they have no effect.
    void ConnectOper(int32_t node);
    void ConnectOperDual(int32_t node);
    void HeadSetOn(int32_t node1, int32_t node2, bool listen);
    void HeadSetOff();

    // --- One-second pass ----------------------------------------------------------------------
    // Counts down the waits of this service's configured nodes, runs their time-outs and replays
    // their deferred commands, in node order. The main thread ticks every node once a second
    // while registered, a range of nodes [firstNode, endNode) at a time: kTimerTickRanges ranges
    // spread evenly over the second, so that no pass of its loop holds the queue for a walk over
    // all of them.
    static constexpr int32_t kTimerTickRanges = 10;
    void TimerTick() { TimerTick(0, kNodeCount); }
    void TimerTick(int32_t firstNode, int32_t endNode);

    // --- Conferences ----------------------------------------------------------------------------
    // False (nothing sent) while the hardware link is down; otherwise confId is the new number.
    bool CreateConference(int32_t node, int32_t& confId);
    // True when a conference not yet confirmed was forgotten; a confirmed one is asked to go
    // (false until the hardware reports it deleted).
    bool DestroyConference(int32_t confId);
    // True when at least one listed node had a handler; only for confirmed conferences.
    bool ConfAddNodes(int32_t confId, std::span<const int32_t> nodes, bool listen);
    bool ConfRemoveNodes(int32_t confId, std::span<const int32_t> nodes);

    // --- Conferences (under the lock) ---------------------------------------------------------
    std::vector<int32_t> PendingConfs VARN_GUARDED_BY(lock_);
    std::vector<int32_t> ActiveConfs VARN_GUARDED_BY(lock_);
    int32_t NextConfNo VARN_GUARDED_BY(lock_) = 1;

    // --- Events to the session engine (it fills position 1 of the multicast ones) ------------------
    BlkMulticastEvent<int32_t, uint8_t, int32_t> EvTakeResult{"EvTakeResult"};                 // Node, Mode, Owner
    BlkMulticastEvent<int32_t, int32_t, int32_t> EvCall{"EvCall"};                             // Node, CallId, 0
    BlkMulticastEvent<int32_t, int32_t> EvLineError{"EvLineError"};                            // Node, Code
    BlkMulticastEvent<int32_t, uint8_t> EvState{"EvState"};                                    // Node, State
    BlkMulticastEvent<int32_t, uint8_t> EvDigit{"EvDigit"};                                    // Node, Code
    BlkMulticastEvent<int32_t, uint8_t> EvDtmf{"EvDtmf"};                                      // Node, Digit
    BlkMulticastEvent<int32_t> EvAnswer{"EvAnswer"};
    BlkMulticastEvent<int32_t, int32_t> EvBusy{"EvBusy"};                                      // Node, Cause
    BlkMulticastEvent<int32_t> EvFree{"EvFree"};
    BlkMulticastEvent<int32_t> EvNoTransite{"EvNoTransite"};
    BlkMulticastEvent<int32_t, std::string_view> EvAON{"EvAON"};                               // Node, AON text
    BlkEvent<int32_t, std::string_view> EvNumber{"EvNumber"};                                  // Node, digit bytes
    BlkEvent<int32_t> EvBlocking{"EvBlocking"};
    BlkEvent<int32_t, uint8_t, bool, std::string_view> EvVoice{"EvVoice"};                     // Node, Mode, Flag, Data
    BlkEvent<int32_t, uint8_t, int32_t, std::string_view> EvModemOp{"EvModemOp"};              // Node, Operation, Length, Data
    BlkEvent<int32_t, uint8_t, std::string_view, uint8_t, uint8_t> EvExtVoice{"EvExtVoice"};   // Node, Code, List, Byte6, Byte5
    BlkEvent<int32_t, std::span<const int32_t>, bool> EvConference{"EvConference", "ConfId"};  // ConfId, Nodes, Deleted
    BlkEvent<int32_t, int32_t> EvBridged{"EvBridged"};                                         // Node, NodeTo

private:
    using Guard = platform::ScopedLock;
    void ConferenceReport(int32_t confId, bool deleted, std::span<const int32_t> nodes);
    bool IsNodeMineLocked(int32_t node) const VARN_REQUIRES(lock_);
    // The registry's handler for the node's stored description.
    TChanelHandler* LookUpHandler(int32_t node) const;

    mutable platform::RecursiveMutex lock_;
    ChannelTable& channels_;
    const HandlerRegistry& handlers_;
    std::vector<NodeRec> nodes_ VARN_GUARDED_BY(lock_);  // kNodeCount records, node i at i
    // HandlerOf of every node, looked up when its description is stored: every hardware event
    // and channel command asks for it.
    std::vector<TChanelHandler*> handlerOf_ VARN_GUARDED_BY(lock_);
    std::atomic<bool> hardwareLinkDown_{true};
    ServiceIdentity identity_ VARN_GUARDED_BY(lock_);
    std::atomic<int32_t> ownId_{-1};
    SystemParamBlock systemParams_;
};

// The hardware control objects of the service in their start-up order; members are freed in
// reverse: TBLK first, then the channel table, then the handlers with their registry.
struct HardwareControl {
    std::unique_ptr<HandlerRegistry> Registry;
    std::unique_ptr<ChannelTable> Channels;
    std::unique_ptr<TBLK> Blk;

    static HardwareControl Start();
    HardwareControl() = default;
    HardwareControl(HardwareControl&&) = default;
    HardwareControl& operator=(HardwareControl&&) = default;
};

}  // namespace varn
