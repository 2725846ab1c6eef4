// Incoming hardware messages: the event dispatch, the conference report and the external voice
// event.
#include <algorithm>
#include <string>
#include <vector>

#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/chanel_handler.h"
#include "blk/hardware_packets.h"
#include "blk/message_catalogue.h"
#include "blk/send_to_blk.h"
#include "platform/text_format.h"
#include "platform/wire.h"

namespace varn {
namespace {

// Reads at fixed offsets of a message whose length has been checked for its code.
class EventReader {
public:
    EventReader(const char* p, size_t n) : p_(p), n_(n) {}
    size_t size() const { return n_; }
    int32_t I32(size_t offset) const {
        WireReader r(p_, n_);
        r.seek(offset);
        return r.i32(0);
    }
    // A byte past the end reads as 0, so an optional trailing byte needs no separate check where 0
    // is a fitting default.
    uint8_t U8(size_t offset) const { return offset < n_ ? static_cast<uint8_t>(p_[offset]) : 0; }
    std::string_view From(size_t offset) const {
        return offset < n_ ? std::string_view(p_ + offset, n_ - offset) : std::string_view{};
    }

private:
    const char* p_;
    size_t n_;
};

void ProtocolException() {
    BlkTrace("HARDWARE CONTROL PROTOCOL EXCEPTION!!!", kHrdExceptPrefix);
    BlkTrace("------------------------------------->", kHrdExceptPrefix);
    BlkTrace("<-------------------------------------", kHrdExceptPrefix);
}

void TraceNode(const char* name, int32_t node) {
    BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d]", name, node);
}

std::string JoinNumbers(std::span<const int32_t> values) {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(values[i]);
    }
    return s;
}

bool Contains(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Drops every copy of the value, so a number entered twice does not linger.
void Remove(std::vector<int32_t>& v, int32_t x) { v.erase(std::remove(v.begin(), v.end(), x), v.end()); }

}  // namespace

// Checks the length, then switches on the code in byte 1 and passes the event to the node's
// handler. The lock is held throughout, handler call included, so an event is finished before
// another thread can change the node; handlers may call back into TBLK because the lock is
// re-entrant.
void TBLK::OnComPort(const void* message, size_t length) {
    const char* p = static_cast<const char*>(message);
    // The minimum length counts from the code byte, hence length - 1. Testing for two bytes first
    // keeps both the read of p[1] and the subtraction valid.
    if (length < 2 || length - 1 < MinEventLength(static_cast<uint8_t>(p[1]))) {
        ProtocolException();
        return;
    }
    Guard g(lock_);
    EventReader m(p, length);
    const uint8_t code = m.U8(1);
    // Read before the code is examined, so it is not a node number for all events: a conference
    // report keeps its number and a flag here, and a voice operation has its node one byte later.
    const int32_t node = m.I32(2);
    switch (code) {
        case msOffline: {
            TraceNode("msOffline", node);
            // HandlerOf returns null for a number outside the table, so nodes_ is indexed only
            // with a valid node. The other cases rely on the same test.
            if (auto* h = HandlerOf(node)) h->OnOffLine(*this, nodes_[node]);
            break;
        }
        case msNumber: {
            std::string_view digits = m.From(6);
            // The decoded text serves the trace line only; the handler gets the raw digit bytes.
            std::string text = DecodeDigits(digits);
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, Number=%s]", "msNumber", node, text.c_str());
            if (auto* h = HandlerOf(node)) h->OnNumber(*this, nodes_[node], digits);
            break;
        }
        case msOnline: {
            TraceNode("msOnline", node);
            if (auto* h = HandlerOf(node)) h->OnOnline(*this, nodes_[node]);
            break;
        }
        case msCall: {
            // The call identifier counts only when all four of its bytes arrived.
            int32_t callId = m.size() >= 10 ? m.I32(6) : 0;
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, CallID=%d]", "msCall", node, callId);
            if (auto* h = HandlerOf(node)) h->OnCall(*this, nodes_[node], callId);
            break;
        }
        case msFree: {
            TraceNode("msFree", node);
            if (auto* h = HandlerOf(node)) h->OnFree(*this, nodes_[node]);
            break;
        }
        case msAnswer: {
            TraceNode("msAnswer", node);
            if (auto* h = HandlerOf(node)) h->OnAnswer(*this, nodes_[node]);
            break;
        }
        case msBusy: {
            // The cause byte is optional, and a message without it reports cause 0.
            int32_t cause = m.size() > 6 ? m.U8(6) : 0;
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, Cause=%d]", "msBusy", node, cause);
            if (auto* h = HandlerOf(node)) h->OnBusy(*this, nodes_[node], cause);
            break;
        }
        case msWaitReset: {
            TraceNode("msWaitReset", node);
            // There is no handler method of its own for this event: it is delivered as busy with
            // the fixed cause 84.
            if (auto* h = HandlerOf(node)) h->OnBusy(*this, nodes_[node], 84);
            break;
        }
        case msReadyForNum: {
            TraceNode("msReadyForNumber", node);
            if (auto* h = HandlerOf(node)) h->OnReadyForNum(*this, nodes_[node]);
            break;
        }
        case msConnected: {
            int32_t nodeTo = m.I32(6);
            // A message without the mode byte counts as mode 0, which takes the default branch
            // below, as do modes above 3.
            uint8_t mode = m.size() > 10 ? m.U8(10) : 0;
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, NodeTo=%d, Mode=%d]", "msConnected", node, nodeTo,
                              mode);
            if (auto* h = HandlerOf(node)) {
                switch (mode) {
                    case 1: h->OnConnected1(*this, nodes_[node], nodeTo); break;
                    case 2: h->OnConnected2(*this, nodes_[node], nodeTo); break;
                    case 3: h->OnConnectedFS(*this, nodes_[node], nodeTo); break;
                    default: h->OnConnected(*this, nodes_[node], nodeTo); break;
                }
            }
            break;
        }
        case msOperConnected: {
            int32_t other = m.size() >= 10 ? m.I32(6) : -1;
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Garn=%d, Node=%d, Mode=%d]", "msOperConnected", node, other,
                              m.U8(2));
            break;
        }
        case msAON: {
            std::string_view digits = m.From(6);
            std::string text = DecodeDigits(digits);
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, AON=%s]", "msAON", node, text.c_str());
            if (auto* h = HandlerOf(node)) h->OnAON(*this, nodes_[node], digits);
            break;
        }
        case msBlocking: {
            TraceNode("msBlocking", node);
            if (auto* h = HandlerOf(node)) h->OnBlocking(*this, nodes_[node]);
            break;
        }
        case msLineError: {
            int32_t err = m.U8(6);
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, ErrCode=%d]", "msLineError", node, err);
            if (auto* h = HandlerOf(node)) h->OnLineError(*this, nodes_[node], err);
            break;
        }
        case msConferenceInfo: {
            // The top bit marks a deleted conference and the lower 31 bits are its number:
            // 0x80000005 means conference 5 is gone, 0x00000005 that it is alive.
            uint32_t word = static_cast<uint32_t>(node);
            int32_t confId = static_cast<int32_t>(word & 0x7FFFFFFF);
            bool deleted = (word & 0x80000000u) != 0;
            std::vector<int32_t> nodes;
            if (m.size() > 8) {
                nodes.reserve((m.size() - 8) / 4);
                // Members are four-byte numbers from offset 8, and an incomplete last one is
                // ignored: a 17-byte message yields those at 8 and 12 and leaves the final byte.
                for (size_t off = 8; off + 4 <= m.size(); off += 4) nodes.push_back(m.I32(off));
            }
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Nodes={%s}, ConfId=%d, Deleted=%d]", "msConferenceInfo",
                              JoinNumbers(nodes).c_str(), confId, deleted ? 1 : 0);
            ConferenceReport(confId, deleted, nodes);
            break;
        }
        case msVoiceOperation: {
            uint8_t mode = m.U8(2);
            // These two modes differ only in the top bit; both are dropped before the trace line
            // and reach no handler.
            if (mode == 7 || mode == 0x87) break;
            int32_t voiceNode = m.I32(3);
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, Mode=%d]", "msVoiceOperation", voiceNode, mode);
            if (auto* h = HandlerOf(voiceNode)) h->OnVoiceOperation(*this, nodes_[voiceNode], m.From(7), mode);
            break;
        }
        case msCallInfo: {
            std::string_view info = m.From(6);
            // The text is a view into the message with no terminator, so the trace must be given
            // its length.
            BlkTraceFormat("TBLK.OnComPort [Msg=%s, Node=%d, Info=%.*s]", "msCallInfo", node,
                              static_cast<int>(info.size()), info.data());
            if (auto* h = HandlerOf(node)) h->OnCallInfo(*this, nodes_[node], info);
            break;
        }
        case msModemOperation: {
            TraceNode("msModemOperation", node);
            // Byte 6 is the operation and the data follows it. The length passed on is the number
            // of bytes that arrived, not a field of the message.
            std::string_view data = m.From(7);
            if (auto* h = HandlerOf(node))
                h->OnModemOperation(*this, nodes_[node], static_cast<int32_t>(data.size()), data, m.U8(6));
            break;
        }
        case msNodeParams: {
            TraceNode("msNodeParams", node);
            break;
        }
        case msNoTransite: {
            TraceNode("msNoTransite", node);
            if (auto* h = HandlerOf(node)) h->OnNoTransite(*this, nodes_[node]);
            break;
        }
        // A code not listed above is ignored without a trace line, provided it passed the length
        // check.
        default:
            break;
    }
}

// Settles a report against the two lists. A pending conference reported alive becomes active and
// its waiting members move on; an active one reported deleted leaves the list; a pending one
// reported deleted was refused. In these cases the listener is told. An unknown conference that is
// alive is ordered destroyed, and an unknown deleted one is ignored.
void TBLK::ConferenceReport(int32_t confId, bool deleted, std::span<const int32_t> nodes) {
    Guard g(lock_);
    if (!EvConference.Assigned()) {
        // Nobody keeps conferences: tear down whatever the hardware reports alive.
        if (!deleted) SendToBlk(CmdDestroyConference(confId));
        return;
    }
    // Remembered before the entry is removed, because the refusal branch below still needs to
    // know.
    const bool pending = Contains(PendingConfs, confId);
    if (pending) {
        Remove(PendingConfs, confId);
        if (!deleted && !Contains(ActiveConfs, confId)) ActiveConfs.push_back(confId);
    }
    if (Contains(ActiveConfs, confId)) {
        if (deleted) {
            // Removed before the event fires, so a listener that looks at ActiveConfs no longer
            // finds it.
            Remove(ActiveConfs, confId);
        } else {
            for (int32_t member : nodes) {
                NodeRec* n = NodeAt(member);
                // Only members still waiting to join are changed. Once moved they are in insHold,
                // so a repeated report passes over them; numbers outside the table give a null
                // record.
                if (!n || n->IntState != insConference) continue;
                n->IntState = insHold;
                n->TimeOut = -1;
                n->State = nsConference;
                n->PeerNode = -1;
                // Runs after the fields are set, so the handler works on the queue with the node
                // already in its conference state.
                if (auto* h = HandlerOf(member)) h->ProcessQueue(*this, *n);
            }
        }
        EvConference.Fire(confId, nodes, deleted);
    } else if (pending) {
        // The switch refused a conference it never confirmed: its owner must hear that it is gone.
        EvConference.Fire(confId, nodes, true);
    } else if (!deleted) {
        SendToBlk(CmdDestroyConference(confId));  // not one of ours
    }
}

// Needs seven bytes: the code, a four-byte node and two single bytes. Whole four-byte numbers
// after them become a comma-separated decimal list, so 15 bytes give two numbers and 7 give an
// empty list.
void TBLK::OnExtVoice(const void* payload, size_t length) {
    if (length < 7) return;
    EventReader m(static_cast<const char*>(payload), length);
    uint8_t code = m.U8(0);
    int32_t node = m.I32(1);
    uint8_t byte5 = m.U8(5);
    uint8_t byte6 = m.U8(6);
    std::string list;
    for (size_t off = 7; off + 4 <= length; off += 4) {
        if (off > 7) list += ',';
        list += std::to_string(m.I32(off));
    }
    // Taken only now because the parsing above touches nothing shared.
    Guard g(lock_);
    if (auto* h = HandlerOf(node)) h->OnExtVoice(*this, nodes_[node], list, byte6, byte5, code);
}

bool TBLK::OnExtVoiceMessage(std::string_view payload) {
    // Too short to carry a code, so it is dropped, yet reported as handled to keep the caller from
    // passing it on.
    if (payload.size() < 2) return true;
    if (static_cast<uint8_t>(payload[1]) == 0x65) return false;
    // Skipping the type byte makes the byte just compared with 0x65 the code that OnExtVoice reads
    // at offset 0.
    OnExtVoice(payload.data() + 1, payload.size() - 1);
    return true;
}

}  // namespace varn
