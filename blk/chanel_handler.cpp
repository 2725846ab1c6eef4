// The default channel handler: the state machine of a node, its time-outs, the replay of deferred
// commands and the reaction to every hardware event.
#include "blk/chanel_handler.h"

#include <algorithm>

#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/handler_support.h"
#include "blk/hardware_packets.h"
#include "blk/message_codes.h"
#include "blk/node_owner.h"
#include "blk/send_to_blk.h"
#include "platform/cp1251.h"
#include "platform/text_format.h"

namespace varn {
using namespace handler;

// The line type is compared in the cp1251 bytes it is stored in, after trimming. A node without a
// channel record gives false.
bool handler::IsSLMLine(TBLK& blk, int32_t node) {
    const ChannelRec* c = blk.ChannelAt(node);
    return c && TrimText(c->LineType()) == "СЛМ"_cp1251;
}

void TDefaultHandler::ChanReset(TBLK& blk, NodeRec& n) {
    n.CallDir = cdNone;
    n.WaitNode = -1;
    ResetLine(blk, n, nsIdle);
}

void TDefaultHandler::SoftLineError(TBLK& blk, NodeRec& n, int32_t code, const char* stateName) {
    BlkTraceFormat("SOFT LINE ERROR [Node=%d, Code=%d, IntState=\"%s\"]", n.Node, code, stateName);
    OnLineError(blk, n, code);
}

void TDefaultHandler::TerminateSequence(TBLK&, NodeRec& n) {
    // The marker goes to the front so that ProcessQueue meets it next and calls TerminateSequence
    // again. The end mark at the back limits the cut, so commands queued later are kept.
    if (Waiting(n)) {
        // The running command finishes first; then everything queued up to here is dropped.
        QueueInsertFront(n.CmdQueue, Packet(kQueueTerminate, n.Node), 5000);
        QueueAddSequenceEnd(n.CmdQueue);
    } else {
        QueueDropSequence(n.CmdQueue);
    }
}

// Replays one deferred command per call. Handlers call it whenever an event may have ended the
// running command; an empty queue does nothing.
void TDefaultHandler::ProcessQueue(TBLK& blk, NodeRec& n) {
    // A running timer means that the last command is still unanswered, so the next one has to
    // wait.
    if (n.TimeOut >= 1) return;
    auto e = QueuePop(n.CmdQueue);
    if (!e) return;
    // Cleared before the replay, because commands look at the timer to choose between sending and
    // queueing; TakeNode would otherwise put its request back into the queue.
    n.TimeOut = -1;
    const std::string& p = e->Packet;
    auto i32At = [&p](size_t offset) {
        WireReader at(p);
        at.seek(offset);
        return at.i32(0);
    };
    auto u8At = [&p](size_t offset) { return offset < p.size() ? static_cast<uint8_t>(p[offset]) : uint8_t{0}; };
    // Packets shorter than their layout cannot come from this service's own queue; they are
    // consumed without effect.
    switch (static_cast<uint8_t>(p[0])) {
        case cmSeizure: ChanOn(blk, n); break;
        case cmConnect:
            if (p.size() < 10) break;
            // The peer is at offset 5, the kind of connection at 9 and the number from 11. A
            // packet of just 10 bytes gives an empty number: the offset is limited to the size
            // because substr throws beyond the end.
            switch (u8At(9)) {
                case 0: ConnMatr(blk, n, i32At(5)); break;
                case 1: ConnNodeToListen(blk, n, i32At(5)); break;
                case 2: ChanBridge(blk, n, i32At(5), std::string_view(p).substr(std::min<size_t>(11, p.size()))); break;
                default: break;
            }
            break;
        case cmDisconnect:
            // Under 9 bytes there is no room for a reason after the node, so the plain release is
            // used. Otherwise the low byte of the value at 5 is the reason.
            if (p.size() < 9) ChanOff(blk, n);
            else ChanOffReason(blk, n, static_cast<uint8_t>(i32At(5)));
            break;
        case cmHold: ChanHold(blk, n); break;
        case cmRepeatCall: RepeatCall(blk, n); break;
        case cmStoreNumber:
            // The AON index is at 5, the call category at 9 and the digits from 13, so exactly 13
            // bytes replay an empty number.
            if (p.size() < 13) break;
            DialNumber(blk, n, std::string_view(p).substr(13), i32At(5), i32At(9));
            break;
        case cmAddNodeToConference:
            if (p.size() < 10) break;
            AddToConference(blk, n, u8At(9) != 0, i32At(5));
            break;
        case cmRemoveNodeFromConference:
            if (p.size() < 9) break;
            RemoveFromConference(blk, n, i32At(5));
            break;
        case cmConnectVoice:
            if (p.size() < 6) break;
            ConnectPhrase(blk, n, std::string_view(p).substr(6), u8At(5));
            break;
        case kQueueTerminate:
            blk.TerminateSequence(n.Node);
            // After the cut the next entry is tried at once; it would otherwise wait for a later
            // event or timer pass.
            ProcessQueue(blk, n);
            break;
        case kQueueOwnerRequest: {
            auto rec = NodeOwnerRec::DecodeShort(std::string_view(p).substr(1));
            if (!rec) break;
            blk.TakeNode(n.Node, rec->Mode, rec->Cause);
            // Replaces whatever timer TakeNode has just set with the time stored in the queue
            // entry.
            n.TimeOut = e->Time;
            break;
        }
        default: break;
    }
}

// Decides by IntState what an expired wait means: a failed line, a busy subscriber, or simply
// leave to go on with the queue.
void TDefaultHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    switch (n.IntState) {
        case insWReady: SoftLineError(blk, n, 1, "insWReady"); break;
        case insDial:
            // Dialling that gets no reaction in time is treated like a busy signal with cause 0.
            OnBusy(blk, n, 0);
            BlkTraceFormat("SOFT LINE BUSY [Node=%d, Reason=%d, IntState=\"%s\"]", n.Node, 0, "insDial");
            break;
        case insHold:
            // In plain hold nothing is outstanding, so the queue goes on. If the node still shows
            // voice, the end of the phrase was not seen and the hold is requested again.
            if (n.State != nsVoice) {
                BlkTraceFormat("TIMER WATCH DOG in HOLD [Node=%d, Timer=%d, IntState=\"%s\"]", n.Node, n.TimeOut,
                                  "insHold");
                n.TimeOut = -1;
                ProcessQueue(blk, n);
            } else {
                BlkTraceFormat("TIMER WATCH DOG in VOICE HOLD [Node=%d, Timer=%d, IntState=\"%s\"]", n.Node,
                                  n.TimeOut, "insHold");
                ChanHold(blk, n);
            }
            break;
        case insWHold:
        // Nothing is done here, and TimeOut stays at 0, so TimerTick still retries a queue that is
        // not empty.
        case insConference: break;
        case insWConnect: SoftLineError(blk, n, 1, "insWConnect"); break;
        case insReset:
            // The error that led to the reset keeps its code; 3 is used when none was stored.
            if (n.ErrorCode != 0) SoftLineError(blk, n, n.ErrorCode, "insReset");
            else SoftLineError(blk, n, 3, "insReset");
            break;
        case insError: SoftLineError(blk, n, n.ErrorCode, "insError"); break;
        default:
            n.TimeOut = -1;
            ProcessQueue(blk, n);
            break;
    }
}

void TDefaultHandler::OnDtmfTimeOut(TBLK& blk, NodeRec& n) {
    std::string rest = n.DtmfRest;  // DialDTMF may set a new rest
    BlkTraceFormat("DialDTMF timeout END [Node=%d, Number=\"%s\"]", n.Node, rest.c_str());
    DialDTMF(blk, n, rest);
    // Without a new pause the digits are finished. If DialDTMF has started one, the rest it stored
    // must stay for the next expiry.
    if (n.DtmfTimeOut < 1) n.DtmfRest.clear();
}

// Clears the call data and stores the code. Outside a reset the error is reported; during a reset
// the release is tried again and the node enters insError, where a further time-out reports it.
void TDefaultHandler::OnLineError(TBLK& blk, NodeRec& n, int32_t code) {
    if (n.WaitNode >= 0) {
        int32_t w = n.WaitNode;
        // The link is cut before the call into the other node, whose ChanHold may in turn work on
        // this one.
        n.WaitNode = -1;
        blk.ChanHold(w);
    }
    QueueTrim(n.CmdQueue);
    // Must follow the ChanHold above, which can set this node's timer to 1000 if the other node
    // was waiting for it.
    n.TimeOut = -1;
    n.Digits.clear();
    n.DialRest.clear();
    n.AON.clear();
    n.AONIndex = 0;
    n.ErrorCode = code;
    if (n.IntState != insReset) {
        n.State = nsLineError;
        blk.EvLineError.Fire(n.Node, code);
    } else {
        ChanOff(blk, n);
        n.IntState = insError;
        // Stored again so that the code survives the ChanOff above; OnTimeOut reads it in
        // insError.
        n.ErrorCode = code;
    }
}

void TDefaultHandler::OnNoTransite(TBLK& blk, NodeRec& n) {
    auto toHold = [&blk](int32_t which, NodeRec& r) {
        r.TimeOut = -1;
        r.IntState = insHold;
        r.State = nsHold;
        blk.EvState.Fire(which, 1);
    };
    // The connection attempt failed, so both ends go back to hold and each goes on with its own
    // queue, the peer first. An answered or held node returns to hold alone, and in other states
    // only EvNoTransite is fired.
    if (n.IntState == insWConnect) {
        n.TimeOut = -1;
        n.IntState = insHold;
        n.State = nsHold;
        if (NodeRec* peer = blk.NodeAt(n.PeerNode)) {
            toHold(peer->Node, *peer);
            if (!peer->CmdQueue.empty())
                if (TChanelHandler* h = blk.HandlerOf(peer->Node)) h->ProcessQueue(blk, *peer);
        }
        blk.EvState.Fire(n.Node, 1);
        if (!n.CmdQueue.empty()) ProcessQueue(blk, n);
    } else if (n.IntState == insAnswered || n.IntState == insHold) {
        toHold(n.Node, n);
        if (!n.CmdQueue.empty()) ProcessQueue(blk, n);
    }
    blk.EvNoTransite.Fire(n.Node);
}

void TDefaultHandler::OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) {
    if (n.IntState == insError) return;
    n.Digits.assign(digits);
    for (char& c : n.Digits) {
        uint8_t b = static_cast<uint8_t>(c);
        // Bytes below 16 are reported as digits, 16 to 31 as DTMF less 16, and higher ones as
        // digits unchanged. So 5 gives EvDigit 5, 19 gives EvDtmf 3, and 16 becomes 26 and gives
        // EvDtmf 10.
        if (b < 16) {
            blk.EvDigit.Fire(n.Node, b);
            continue;
        }
        if (b == 16) {
            b = 26;  // the digit 0 of DTMF
            // c refers into n.Digits, so the string passed to EvNumber afterwards carries the
            // changed byte too.
            c = static_cast<char>(b);
        }
        if (b >= 32) blk.EvDigit.Fire(n.Node, b);
        else blk.EvDtmf.Fire(n.Node, static_cast<uint8_t>(b - 16));
    }
    blk.EvNumber.Fire(n.Node, n.Digits);
}

// Lines pile up until OnOffLine clears them.
void TDefaultHandler::OnCallInfo(TBLK&, NodeRec& n, std::string_view info) {
    n.CallInfoText.append(info);
    n.CallInfoText.append("\r\n");
}

void TDefaultHandler::OnAON(TBLK& blk, NodeRec& n, std::string_view digits) {
    if (n.IntState == insError) return;
    n.AON = DecodeDigits(digits);
    // Digits that decode to nothing empty the stored AON and fire no event.
    if (!n.AON.empty()) blk.EvAON.Fire(n.Node, n.AON);
}

void TDefaultHandler::OnOnline(TBLK&, NodeRec&) {}
void TDefaultHandler::OnCall(TBLK&, NodeRec&, int32_t) {}
void TDefaultHandler::OnModemOperation(TBLK&, NodeRec&, int32_t, std::string_view, uint8_t) {}

void TDefaultHandler::OnOffLine(TBLK& blk, NodeRec& n) {
    n.DtmfTimeOut = -1;
    n.DtmfRest.clear();
    n.CallInfoText.clear();
    // A failed line is not idle yet: it is disconnected once more and given 5000 ms in insReset.
    // The next off-line event then takes the normal path below, while a time-out leads through
    // OnLineError back to insError.
    if (n.IntState == insError) {
        SendToBlk(CmdDisconnect(n.Node));
        n.IntState = insReset;
        n.WaitNode = -1;
        n.TimeOut = 5000;
        return;
    }
    // Kept because IntState is overwritten below, while the peer, the queue and the final event
    // all depend on the state being left.
    const uint8_t old = n.IntState;
    n.TimeOut = -1;
    n.State = nsIdle;
    n.Digits.clear();
    n.DialRest.clear();
    n.AON.clear();
    n.PendingPhrase.clear();
    n.AONIndex = 0;
    n.IntState = insIdle;
    auto statusLine = [&](int32_t cw) {
        BlkTraceFormat("Send GETStatus from TDefaultHandler.OnOffLine [Node=%d, NewIntState=%d, State=%d, "
                          "TimeOut=%d (ms), CW=%d]",
                          n.Node, n.IntState, n.State, n.TimeOut, cw);
    };
    // The other end of the call may have changed with this release, so the hardware is asked for
    // its status.
    if ((old == insHold || old == insConnected) && IsValidNode(n.PeerNode)) {
        statusLine(n.PeerNode);
        SendToBlk(CmdGetNodeStatus(n.PeerNode));
    }
    if (old == insBusy || old == insWConnect) {
        // The node waiting for this one has lost its target; it goes to insWStatus until the
        // hardware reports where it stands.
        if (NodeRec* w = blk.NodeAt(n.WaitNode)) {
            w->TimeOut = -1;
            w->IntState = insWStatus;
            statusLine(n.WaitNode);
            SendToBlk(CmdGetNodeStatus(n.WaitNode));
        }
    }
    n.WaitNode = -1;
    n.PeerNode = -1;
    n.TimeOut = -1;
    n.CallDir = cdNone;
    // A release that only answers a status request neither trims the queue nor fires the state
    // event.
    if (old != insWStatus) {
        // A take or free request survives the release; so does a number still to be dialled
        // when nothing else is left.
        std::string before = n.CmdQueue;
        QueueTrim(n.CmdQueue);
        if (n.CmdQueue.empty()) {
            QueueSeek(before, 0x06);
            // Entries ahead of the number are dropped; the queue is put back from the first 0x06
            // entry onwards, if there is one.
            if (QueueFirstCode(before) == 0x06) n.CmdQueue.swap(before);
        }
    }
    ProcessQueue(blk, n);
    if (old != insWStatus) blk.EvState.Fire(n.Node, 0);
}

void TDefaultHandler::OnFree(TBLK& blk, NodeRec& n) {
    // Repeated signals are ignored, so EvFree fires once per change of state; OnBusy does the same
    // for busy.
    if (n.IntState == insError || n.IntState == insFree) return;
    n.TimeOut = -1;
    n.State = nsReleased;
    n.IntState = insFree;
    ProcessQueue(blk, n);
    blk.EvFree.Fire(n.Node);
}

void TDefaultHandler::OnBusy(TBLK& blk, NodeRec& n, int32_t cause) {
    if (n.IntState == insError || n.IntState == insBusy) return;
    const uint8_t old = n.IntState;
    n.TimeOut = -1;
    n.State = nsBusy;
    n.IntState = insBusy;
    ProcessQueue(blk, n);
    blk.EvBusy.Fire(n.Node, cause);
    // The idle state is reported as well only if a connection was up when busy arrived.
    if (old == insConnected) blk.EvState.Fire(n.Node, 0);
}

void TDefaultHandler::OnAnswer(TBLK& blk, NodeRec& n) {
    if (n.IntState == insError) return;
    BlkTraceFormat("msAnswer TDefaultHandler.OnAnswer [Node=%d, IntState=%d, State=%d, TimeOut=%d (ms)]", n.Node,
                      n.IntState, n.State, n.TimeOut);
    // Repeated answers only move the queue on. A first answer after dialling or ringing becomes
    // insAnswered, in conference or while connecting it is ignored, and from the remaining states
    // the node goes to hold without a peer.
    switch (n.IntState) {
        case insAnswered:
        case insHold: ProcessQueue(blk, n); return;
        case insConference:
        case insWConnect: return;
        default: break;
    }
    n.TimeOut = -1;
    n.PendingPhrase.clear();
    if (n.IntState == insDial || n.IntState == insFree) {
        n.State = nsAnswered;
        n.IntState = insAnswered;
        blk.EvAnswer.Fire(n.Node);
        ProcessQueue(blk, n);
    } else {
        n.State = nsHold;
        n.IntState = insHold;
        n.PeerNode = -1;
        blk.EvState.Fire(n.Node, 1);
        ProcessQueue(blk, n);
    }
}

void TDefaultHandler::OnReadyForNum(TBLK& blk, NodeRec& n) {
    if (n.IntState == insError) return;
    n.TimeOut = -1;
    n.State = nsDialling;
    // The event is fired only on entering insDial, though the signal may come again while
    // dialling.
    if (n.IntState != insDial) {
        n.IntState = insDial;
        blk.EvState.Fire(n.Node, 6);
    }
    std::string rest(TrimText(n.DialRest));
    // Emptied before sending, so that a second ready signal does not dial the same digits again.
    n.DialRest.clear();
    if (!rest.empty()) SendToBlk(CmdStoreNumber(n.Node, EncodeDialString(rest)));
    ProcessQueue(blk, n);
}

void TDefaultHandler::OnVoiceOperation(TBLK& blk, NodeRec& n, std::string_view data, uint8_t mode) {
    const uint8_t s = n.IntState;
    // In these states a voice report does not drive the node, apart from a start while dialling.
    // Subscribers get the flag with the event in every case.
    const bool flag = s == insCall || s == insDial || s == insError || s == insWStatus;
    blk.EvVoice.Fire(n.Node, mode, flag, data);
    if (mode == 0 || mode == 6) {
        // A phrase started: while dialling the line keeps its state but shows the voice.
        if (flag && s != insDial) return;
        n.TimeOut = -1;
        if (s != insDial && s != insFree) n.IntState = insHold;
        n.State = nsVoice;
        n.PeerNode = -1;
        WireReader r(data);
        // Missing data reads as 65535 and so takes the branch for values of 16 and more.
        const uint16_t w = r.u16(65535);
        if (w < 16) {
            // TimerTick skips the queue of a node in nsVoice, so this timer is what frees it if no
            // further voice event comes. With commands waiting it expires on the eleventh pass,
            // and OnTimeOut then requests a hold.
            if (n.PlayOnes) n.TimeOut = 4000;
            else if (!n.CmdQueue.empty()) n.TimeOut = 11000;
            blk.EvState.Fire(n.Node, 3);
        } else {
            const int first = QueueFirstCode(n.CmdQueue);
            // A phrase played once is left to finish when nothing is queued or the next command is
            // 0x02 or 0x16; other commands go on at once.
            if (n.PlayOnes && (n.CmdQueue.empty() || first == 0x02 || first == 0x16)) return;
            ProcessQueue(blk, n);
        }
        return;
    }
    if (flag) return;
    n.PendingPhrase.clear();
    switch (s) {
        case insWHold:
        case insConference:
        case insWConnect:
        case insWStatus: return;
        case insIdle:
        case insFree:
        case insBusy:
        case insReset: ProcessQueue(blk, n); return;
        default: break;
    }
    n.TimeOut = -1;
    n.IntState = insHold;
    // After a phrase an outgoing call shows as answered again, others as held.
    n.State = n.CallDir == cdOutgoing ? nsAnswered : nsHold;
    blk.EvState.Fire(n.Node, n.State);
    ProcessQueue(blk, n);
}

void TDefaultHandler::OnConnected(TBLK& blk, NodeRec& n, int32_t nodeTo) {
    NodeRec* to = blk.NodeAt(nodeTo);
    if (!to || n.IntState == insError) return;
    // If the node was not waiting for a connection and has commands queued, the report is taken as
    // overtaken: no state changes and the queue goes on.
    if (n.IntState == insWConnect || n.CmdQueue.empty()) {
        n.State = nsTalk;
        n.IntState = insConnected;
        n.PeerNode = nodeTo;
        n.WaitNode = -1;
        n.TimeOut = -1;
        to->TimeOut = -1;
        to->State = nsTalk;
        to->IntState = insConnected;
        to->PeerNode = n.Node;
        blk.EvState.Fire(n.Node, 2);
        blk.EvState.Fire(nodeTo, 2);
        if (TChanelHandler* h = blk.HandlerOf(nodeTo)) h->ProcessQueue(blk, *to);
    }
    ProcessQueue(blk, n);
}

void TDefaultHandler::OnConnected1(TBLK& blk, NodeRec& n, int32_t nodeTo) {
    if (n.IntState == insCall || n.IntState == insError) return;
    // An incoming call still waiting for its hold keeps its state and its timer; only the peer is
    // recorded.
    if (!(n.IntState == insWHold && n.State == nsIncoming)) {
        n.State = nsHold;
        n.IntState = insHold;
        n.TimeOut = -1;
    }
    n.PeerNode = nodeTo;
    n.WaitNode = -1;
    NodeRec* to = blk.NodeAt(nodeTo);
    if (!to) return;
    // A target that was itself connecting stops its timer, and drops to hold if its line already
    // had a call. In other states it stays in insWConnect.
    if (to->IntState == insWConnect) {
        to->TimeOut = -1;
        switch (to->State) {
            case nsHold: case nsTalk: case nsVoice: case nsAnswered: case nsConference: case nsBridged:
                to->IntState = insHold;
                to->State = nsHold;
                break;
            default: break;
        }
    }
    if (TChanelHandler* h = blk.HandlerOf(nodeTo)) h->ProcessQueue(blk, *to);
    if (n.IntState == insHold) ProcessQueue(blk, n);
}

void TDefaultHandler::OnConnected2(TBLK& blk, NodeRec& n, int32_t nodeTo) {
    NodeRec* to = blk.NodeAt(nodeTo);
    if (!to || n.IntState == insError) return;
    // Both ends get the same state, each with the other as its peer, before the event fires and
    // either queue runs.
    for (auto [r, peer] : {std::pair{&n, nodeTo}, std::pair{to, n.Node}}) {
        r->State = nsBridged;
        r->IntState = insConnected;
        r->TimeOut = -1;
        r->PeerNode = peer;
    }
    n.WaitNode = -1;
    blk.EvBridged.Fire(n.Node, nodeTo);
    ProcessQueue(blk, n);
    if (TChanelHandler* h = blk.HandlerOf(nodeTo)) h->ProcessQueue(blk, *to);
}

void TDefaultHandler::OnConnectedFS(TBLK& blk, NodeRec& n, int32_t nodeTo) {
    BlkTraceFormat("Receive FSConnection (OnConnectedFS) [Node=%d, FSNode=%d, IntState=%d, TimeOut=%d (ms)]",
                      n.Node, nodeTo, n.IntState, n.TimeOut);
    // Acts only if the wait is still open, with its timer at 0 or above; a later report changes
    // nothing.
    if (n.TimeOut >= 0 && (n.IntState == insWHold || n.IntState == insWStatus)) {
        BlkTraceFormat("Off wait timer (OnConnectedFS) [Node=%d, NewIntState=%s, Was TimeOut=%d (ms)]", n.Node,
                          "insHold", n.TimeOut);
        n.IntState = insHold;
        n.TimeOut = -1;
        ProcessQueue(blk, n);
    }
}

// Only State changes; IntState, the timer and the queue stay as they were.
void TDefaultHandler::OnBlocking(TBLK& blk, NodeRec& n) {
    n.State = nsBlocked;
    blk.EvBlocking.Fire(n.Node);
}

void TDefaultHandler::OnExtVoice(TBLK& blk, NodeRec& n, std::string_view list, uint8_t byte6,
                                 uint8_t byte5, uint8_t code) {
    blk.EvExtVoice.Fire(n.Node, code, list, byte6, byte5);
}

}  // namespace varn
