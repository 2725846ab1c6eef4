// Node ownership: take and free requests, the server's ownership reports and the channel list.
#include <string>

#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/chanel_handler.h"
#include "blk/command_queue.h"
#include "blk/hardware_packets.h"
#include "blk/message_codes.h"
#include "blk/send_to_blk.h"
#include "log/service_log.h"
#include "platform/text_format.h"
#include "platform/wire.h"

namespace varn {

// Asks for a change of owner. A request that is already fulfilled is answered at once through
// EvTakeResult, without a packet: freeing a node nobody owns, or taking one that is already ours.
void TBLK::TakeNode(int32_t node, uint8_t mode, int32_t cause) {
    Guard g(lock_);
    NodeRec* n = NodeAt(node);
    if (!n) {
        BlkTraceFormat("TBLK.TakeNode: node out of range, nothing sent [Node=%d, Mode=%d]", node, mode);
        return;
    }
    if (mode == 0 && n->Owner < 0) {
        EvTakeResult.Fire(node, 0, -1);
        return;
    }
    if (mode == 1 && IsNodeMineLocked(node)) {
        EvTakeResult.Fire(node, 1, OwnId());
        return;
    }
    NodeOwnerRec rec;
    rec.Node = node;
    rec.Mode = mode;
    rec.Owner = OwnId();
    rec.Cause = cause;
    rec.Info = 0;
    // The extension values kept from the last mode 1 report are sent back with the request.
    rec.ExtA = n->OwnerExtA;
    rec.ExtB = n->OwnerExtB;
    std::string packet;
    packet.reserve(1 + NodeOwnerRec::kSize);
    // Take requests never wait; a free waits behind the node's running command unless the
    // hardware is gone and nothing would answer it.
    if (n->TimeOut <= 0 || mode == 1 || mode == 3 || HardwareLinkDown()) {
        // The timer marks the request as outstanding; ApplyNodeOwner clears it when the answer
        // arrives.
        n->TimeOut = 4000;
        packet.push_back(static_cast<char>(kNodeOwnerRequest));
        packet += rec.Encode();
        SendToBlk(packet);
    } else {
        // ProcessQueue later decodes the short part of this record and calls TakeNode again with
        // its mode and cause. By then the timer is cleared, so the request is sent, with owner and
        // extension filled in afresh.
        packet.push_back(static_cast<char>(kQueueOwnerRequest));
        packet += rec.Encode();
        QueueAdd(n->CmdQueue, packet, -1);
    }
}

void TBLK::ApplyNodeOwner(const NodeOwnerRec& rec) {
    Guard g(lock_);
    NodeRec* n = NodeAt(rec.Node);
    if (!n) return;
    // An ownership report ends the wait for a take or free request.
    n->TimeOut = -1;
    switch (rec.Mode) {
        case 0:
            n->Owner = -1;
            // Cause 0 also resets the channel through its handler; with any other cause only the
            // owner changes.
            if (rec.Cause == 0) {
                if (TChanelHandler* h = HandlerOf(rec.Node)) h->ChanReset(*this, *n);
            }
            break;
        case 1:
            n->Owner = rec.Owner;
            // The test reads the owner assigned just above, so the order matters. A node that is
            // now ours waits up to 5000 ms for its status before its state is known.
            if (IsNodeMineLocked(rec.Node)) {
                n->IntState = insWStatus;
                n->TimeOut = 5000;
                SendToBlk(CmdGetNodeStatus(rec.Node));
            }
            n->OwnerExtA = rec.ExtA;
            n->OwnerExtB = rec.ExtB;
            break;
        case 4:
            n->Owner = -1;
            break;
        case 5:
            n->Owner = -1;
            n->IntState = insHold;
            n->State = nsHold;
            break;
        case 6:
            n->Owner = rec.Owner;
            break;
        default:  // 3 and any other change
            n->Owner = rec.Owner;
            if (rec.Cause < 0) n->IntState = insIdle;
            break;
    }
}

// The node is checked first so that no result is fired for an invalid one. LoadNodeOwner applies a
// record without this event.
void TBLK::NodeOwnerResult(const NodeOwnerRec& rec) {
    Guard g(lock_);
    if (!IsValidNode(rec.Node)) return;
    ApplyNodeOwner(rec);
    EvTakeResult.Fire(rec.Node, rec.Mode, rec.Owner);
}

void TBLK::LoadNodeOwner(int32_t node, uint8_t mode, int32_t owner, int32_t cause, int32_t info) {
    NodeOwnerRec rec;
    rec.Node = node;
    rec.Mode = mode;
    rec.Owner = owner;
    rec.Cause = cause;
    rec.Info = info;
    ApplyNodeOwner(rec);
}

void TBLK::OnNodeOwnerMessage(std::string_view payload) {
    // One leading byte and the 17 bytes of the short record make 18; anything shorter is dropped.
    if (payload.size() < 18) return;
    // Without the extension only the first 17 bytes of the record are taken.
    auto rec = payload.size() < 36 ? NodeOwnerRec::DecodeShort(payload.substr(1, NodeOwnerRec::kShortSize))
                                   : NodeOwnerRec::Decode(payload.substr(1, NodeOwnerRec::kSize));
    if (rec) NodeOwnerResult(*rec);
}

bool TBLK::OnChannelList(std::string_view payload) {
    if (payload.size() < 4) return false;
    ServiceLog("[System] Loading channels...");
    WireReader r(payload);
    r.skip(4);
    {
        // The whole list is applied under one lock. ApplyNodeOwner takes lock_ again, so it must
        // allow re-entry by the same thread.
        Guard g(lock_);
        // A short list loads the words it holds; nothing is read past it.
        for (int32_t node = 0; node < kNodeCount && r.remaining() >= 4; ++node) {
            uint32_t word = r.u32();
            // A zero word leaves its node as it is but still uses up that node's position.
            if (word == 0) continue;
            // The low 28 bits are the owner, all ones meaning none, and bit 28 selects mode 3. So
            // 0x00000005 loads mode 1 with owner 5, 0x10000005 loads mode 3 with owner 5, and
            // 0x0FFFFFFF frees the node.
            uint32_t bits = word & 0x0FFFFFFF;
            int32_t value = bits == 0x0FFFFFFF ? -1 : static_cast<int32_t>(bits);
            if (word & 0x10000000) LoadNodeOwner(node, 3, value, -3, 0);
            else if (value >= 0) LoadNodeOwner(node, 1, value, 0, 0);
            else LoadNodeOwner(node, 0, -1, 0, 0);
        }
    }
    ServiceLog("[System] Loading channels...OK");
    return true;
}

}  // namespace varn
