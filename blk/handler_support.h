// Small pieces shared by the channel handler sources: queue packets, state names and the channel
// fields the handlers read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "blk/blk.h"
#include "blk/command_queue.h"
#include "blk/node_rec.h"
#include "platform/wire.h"

namespace varn::handler {

// A node waits for the hardware's answer to its last command.
inline bool Waiting(const NodeRec& n) { return n.TimeOut > 0; }

// Queue packet: the code byte, the node and further i32 / u8 operands.
inline std::string Packet(uint8_t code, int32_t node) {
    std::string p;
    p.reserve(16);
    WireWriter(p).u8(code).i32(node);
    return p;
}

// While the node waits, the command (a code byte and the node) is queued for later instead of
// sent; true when it was queued.
inline bool DeferWhileWaiting(NodeRec& n, uint8_t code, int32_t time) {
    if (!Waiting(n)) return false;
    QueueAdd(n.CmdQueue, Packet(code, n.Node), time);
    return true;
}

// A reset on every line type: the line state, no wait, no peer, no caller's number, no phrase and
// no deferred commands; the session engine hears of it for this service's own node.
inline void ResetLine(TBLK& blk, NodeRec& n, uint8_t state) {
    n.State = state;
    n.IntState = insIdle;
    n.ErrorCode = 0;
    n.TimeOut = -1;
    n.PeerNode = -1;
    n.AON.clear();
    n.PendingPhrase.clear();
    n.CmdQueue.clear();
    if (blk.IsNodeMine(n.Node)) blk.EvState.Fire(n.Node, 0);
}

// Queue packet of a connection command: kind 0 connect, 1 listen, 2 bridge.
inline std::string ConnectPacket(int32_t node, int32_t nodeTo, uint8_t kind) {
    std::string p = Packet(0x02, node);
    WireWriter(p).i32(nodeTo).u8(kind);
    return p;
}

// A repeated phrase being played may be interrupted by a connection.
inline bool MayInterrupt(const NodeRec& a) { return a.IntState == insHold && a.State == nsVoice && !a.PlayOnes; }

// First byte of the first queued packet; -1 for an empty queue or a sequence end mark.
inline int QueueFirstCode(const std::string& queue) {
    if (queue.size() < 6 || static_cast<uint8_t>(queue[0]) == kSequenceEnd) return -1;
    return static_cast<uint8_t>(queue[5]);
}

inline const char* IntStateName(uint8_t s) {
    switch (s) {
        case insIdle: return "insIdle";
        case insCall: return "insCall";
        case insWReady: return "insWReady";
        case insDial: return "insDial";
        case insDialPause: return "insDialPause";
        case insFree: return "insFree";
        case insBusy: return "insBusy";
        case insAnswered: return "insAnswered";
        case insHold: return "insHold";
        case insWHold: return "insWHold";
        case insVoice: return "insVoice";
        case insConference: return "insConference";
        case insWConnect: return "insWConnect";
        case insConnected: return "insConnected";
        case insReset: return "insReset";
        case insError: return "insError";
        case insWStatus: return "insWStatus";
        default: return "?";
    }
}

inline int32_t LineFlags(TBLK& blk, int32_t node) {
    const ChannelRec* c = blk.ChannelAt(node);
    return c ? c->LineFlags() : 0;
}

bool IsSLMLine(TBLK& blk, int32_t node);

}  // namespace varn::handler
