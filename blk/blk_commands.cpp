// The channel commands TBLK offers the session engine, the conference commands and the
// one-second pass over the nodes.
#include <algorithm>
#include <string>

#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/chanel_handler.h"
#include "blk/command_queue.h"
#include "blk/hardware_packets.h"
#include "blk/send_to_blk.h"
#include "platform/text_format.h"

namespace varn {
namespace {

int Has(const TChanelHandler* h) { return h ? 1 : 0; }

bool Contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// The trace is written before the handler is tested, so a command for a node without one still
// leaves a line with hndlr=0 and is then dropped. nodes_ is indexed only after a handler was
// found. The forwarding commands below keep this order, all under lock_.
void TBLK::ChanReset(int32_t node) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanReset [Node=%d, hndlr=%d]", node, Has(h));
    if (h) h->ChanReset(*this, nodes_[node]);
}

void TBLK::TerminateSequence(int32_t node) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.TerminateSequence [Node=%d, hndlr=%d]", node, Has(h));
    if (h) h->TerminateSequence(*this, nodes_[node]);
}

void TBLK::ChanOn(int32_t node) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanOn [Node=%d, hndlr=%d]", node, Has(h));
    if (h) h->ChanOn(*this, nodes_[node]);
}

void TBLK::ChanOff(int32_t node) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanOff [Node=%d, hndlr=%d]", node, Has(h));
    if (h) h->ChanOff(*this, nodes_[node]);
}

// Same path as the overload above, but the reason goes to the handler's ChanOffReason, which
// ProcessQueue also uses when it replays a disconnect that carries a reason.
void TBLK::ChanOff(int32_t node, uint8_t reason) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanOff [Node=%d, rsn=%d, hndlr=%d]", node, reason, Has(h));
    if (h) h->ChanOffReason(*this, nodes_[node], reason);
}

void TBLK::ChanBridge(int32_t node, int32_t node2, std::string_view number) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanBridge [Node=%d, Node2=%d, Number=\"%.*s\", hndlr=%d]", node, node2,
                      static_cast<int>(number.size()), number.data(), Has(h));
    if (h) h->ChanBridge(*this, nodes_[node], node2, number);
}

void TBLK::ChanHold(int32_t node) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanHold [Node=%d, hndlr=%d]", node, Has(h));
    if (!h) return;
    NodeRec& n = nodes_[node];
    // A connection still being set up on this node's behalf is given up first.
    if (NodeRec* w = NodeAt(n.WaitNode)) {
        // The other node is mid-connection and this one is not. Its timer is set to 1000, so the
        // next TimerTick that covers it takes it to 0 and calls OnTimeOut, which in insHold goes
        // on with its queue, or holds it again if it is playing voice.
        if (n.IntState != insWConnect && w->IntState == insWConnect) {
            QueueTrim(n.CmdQueue);
            w->TimeOut = 1000;
            w->IntState = insHold;
        }
        // The reverse case: this node is the one connecting. The other node loses its queued
        // commands and its wait, and this node falls back to hold with no timer. The two branches
        // exclude each other, since the first needs n.IntState to differ from insWConnect.
        if (n.IntState == insWConnect) {
            QueueTrim(w->CmdQueue);
            w->WaitNode = -1;
            n.IntState = insHold;
            n.TimeOut = -1;
        }
    }
    n.WaitNode = -1;
    // In insWStatus the deferred commands are kept, because the node is still waiting for its
    // status and they are to run after it.
    if (n.IntState != insWStatus) QueueTrim(n.CmdQueue);
    // What is left in the queue goes before the hold; the handler is asked to hold only when
    // nothing is left.
    if (!n.CmdQueue.empty()) h->ProcessQueue(*this, n);
    else h->ChanHold(*this, n);
}

void TBLK::ChanAlerting(int32_t node, uint8_t value) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ChanAlerting [Node=%d, hndlr=%d]", node, Has(h));
    if (h) h->ChanAlerting(*this, nodes_[node], value);
}

void TBLK::DialDTMF(int32_t node, std::string_view number) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.DialDTMF [Node=%d, Number=\"%.*s\", hndlr=%d]", node, static_cast<int>(number.size()),
                      number.data(), Has(h));
    if (h) h->DialDTMF(*this, nodes_[node], number);
}

void TBLK::DialNumber(int32_t node, std::string_view number, int32_t aonIndex, int32_t callCategory) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.DialNumber [Node=%d, Number=\"%.*s\", AONIndex=%d, CallCategory=%d, hndlr=%d]", node,
                      static_cast<int>(number.size()), number.data(), aonIndex, callCategory, Has(h));
    if (h) h->DialNumber(*this, nodes_[node], number, aonIndex, callCategory);
}

// Only the length of the phrase is traced, not its content.
void TBLK::ConnectPhraseEx(int32_t node, std::string_view phrase, uint8_t playOnes) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ConnectPhraseEx [Node=%d, Len=%d, PlayOnes=%d, hndlr=%d]", node,
                      static_cast<int>(phrase.size()), playOnes, Has(h));
    if (h) h->ConnectPhrase(*this, nodes_[node], phrase, playOnes);
}

void TBLK::ConnMatr(int32_t node1, int32_t node2) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node1);
    BlkTraceFormat("TBLK.ConnMatr [Node1=%d, Node2=%d, hndlr=%d]", node1, node2, Has(h));
    if (h) h->ConnMatr(*this, nodes_[node1], node2);
}

void TBLK::ConnNodeToListen(int32_t node, int32_t node2Listen) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    BlkTraceFormat("TBLK.ConnNodeToListen [Node=%d, Node2Listen=%d, hndlr=%d]", node, node2Listen, Has(h));
    if (h) h->ConnNodeToListen(*this, nodes_[node], node2Listen);
}

// The result tells only whether the node has a handler, not whether the operation succeeded.
bool TBLK::ModemOperation(int32_t node, uint8_t operation, int32_t length, std::string_view data) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    if (h) h->ModemOperation(*this, nodes_[node], operation, length, data);
    return h != nullptr;
}

// As with ModemOperation, true means that a handler took the call.
bool TBLK::DoExtVoiceOperation(int32_t node, uint8_t mediaType, std::string_view voice, int32_t mode) {
    Guard g(lock_);
    TChanelHandler* h = HandlerOf(node);
    if (h) h->DoExtVoiceOperation(*this, nodes_[node], mediaType, voice, mode);
    return h != nullptr;
}

void TBLK::ConnectOper(int32_t) { Guard g(lock_); }
void TBLK::ConnectOperDual(int32_t) { Guard g(lock_); }
void TBLK::HeadSetOn(int32_t, int32_t, bool) { Guard g(lock_); }
void TBLK::HeadSetOff() { Guard g(lock_); }

// One pass takes 1000 ms off the running timers of the nodes this service owns, and retries the
// queues of idle-timer nodes. A TimeOut of 4000 goes 3000, 2000, 1000 and then 0, so OnTimeOut
// runs on the fourth pass. Zero or a negative value means that no timer runs.
void TBLK::TimerTick(int32_t firstNode, int32_t endNode) {
    Guard g(lock_);
    const int32_t own = OwnId();
    if (own < 0) return;  // no node can be this service's before registration
    // The range is half open and clamped to the node table, so callers may pass bounds outside it.
    for (int32_t node = std::max(firstNode, 0); node < std::min(endNode, kNodeCount); ++node) {
        NodeRec& n = nodes_[node];
        if (n.Owner != own || channels_.At(node)->LineType().empty()) continue;
        // The handler is looked up only for a node with something to do.
        const bool due = n.TimeOut > 0 ? n.TimeOut <= 1000 : (n.State != nsVoice && !n.CmdQueue.empty());
        // A running digit timer forces the full path even when nothing else is due, since it
        // counts down apart from TimeOut.
        if (!due && n.DtmfTimeOut <= 0) {
            if (n.TimeOut > 0) n.TimeOut -= 1000;
            continue;
        }
        TChanelHandler* h = HandlerOf(node);
        if (n.TimeOut > 0) {
            n.TimeOut -= 1000;
            // The handler sees TimeOut at 0, not -1. ProcessQueue refuses to run only from 1
            // upwards, so it can be called straight from OnTimeOut.
            if (n.TimeOut <= 0 && h) h->OnTimeOut(*this, n);
        } else if (n.State != nsVoice && !n.CmdQueue.empty() && h) {
            h->ProcessQueue(*this, n);
        }
        if (h && n.DtmfTimeOut > 0) {
            n.DtmfTimeOut -= 1000;
            if (n.DtmfTimeOut < 1) {
                // Cleared before the call, because OnDtmfTimeOut looks at this field afterwards to
                // learn whether dialling has started a new pause.
                n.DtmfTimeOut = -1;
                h->OnDtmfTimeOut(*this, n);
            }
        }
    }
}

// With the hardware link down it returns false, leaves confId untouched and uses up no number.
bool TBLK::CreateConference(int32_t node, int32_t& confId) {
    Guard g(lock_);
    if (HardwareLinkDown()) return false;
    int32_t next = NextConfNo + 1;
    // Numbers run from 1 to 0x7FFFFFFD and then start again at 1, so the increment cannot
    // overflow.
    if (next >= 0x7FFFFFFE) next = 1;
    NextConfNo = next;
    confId = next;
    // The number is pending before the command goes out; DestroyConference relies on this list to
    // tell an unconfirmed conference from an active one.
    PendingConfs.push_back(confId);
    SendToBlk(CmdCreateConference(node, confId));
    return true;
}

// True means the conference was still pending and was simply forgotten, with nothing sent. For an
// active one the destroy command is sent and the result is false, as it is for an unknown number.
bool TBLK::DestroyConference(int32_t confId) {
    Guard g(lock_);
    if (auto it = std::find(PendingConfs.begin(), PendingConfs.end(), confId); it != PendingConfs.end()) {
        PendingConfs.erase(it);
        return true;
    }
    if (Contains(ActiveConfs, confId)) SendToBlk(CmdDestroyConference(confId));
    return false;
}

// Only an active conference accepts nodes. Nodes without a handler are skipped, and true means
// that at least one node was handed to its handler, not that all were.
bool TBLK::ConfAddNodes(int32_t confId, std::span<const int32_t> nodes, bool listen) {
    Guard g(lock_);
    if (!Contains(ActiveConfs, confId)) return false;
    bool any = false;
    for (int32_t node : nodes) {
        if (TChanelHandler* h = HandlerOf(node)) {
            h->AddToConference(*this, nodes_[node], listen, confId);
            any = true;
        }
    }
    return any;
}

bool TBLK::ConfRemoveNodes(int32_t confId, std::span<const int32_t> nodes) {
    Guard g(lock_);
    if (!Contains(ActiveConfs, confId)) return false;
    bool any = false;
    for (int32_t node : nodes) {
        if (TChanelHandler* h = HandlerOf(node)) {
            h->RemoveFromConference(*this, nodes_[node], confId);
            any = true;
        }
    }
    return any;
}

}  // namespace varn
