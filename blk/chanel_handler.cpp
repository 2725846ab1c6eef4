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

bool handler::IsSLMLine(TBLK& blk, int32_t node) {
    const ChannelRec* c = blk.ChannelAt(node);
    return c && TrimText(c->LineType()) == "СЛМ"_cp1251;
}

void TDefaultHandler::ChanReset(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->State = nsIdle;
    n->IntState = insIdle;
    n->CallDir = cdNone;
    n->ErrorCode = 0;
    n->TimeOut = -1;
    n->PeerNode = -1;
    n->WaitNode = -1;
    n->AON.clear();
    n->PendingPhrase.clear();
    n->CmdQueue.clear();
    if (blk.IsNodeMine(node)) blk.EvState.Fire(node, 0);
}

void TDefaultHandler::SoftLineError(TBLK& blk, int32_t node, int32_t code, const char* stateName) {
    BlkTrace(Format("SOFT LINE ERROR [Node=%d, Code=%d, IntState=\"%s\"]", node, code, stateName));
    OnLineError(blk, node, code);
}

void TDefaultHandler::TerminateSequence(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (Waiting(*n)) {
        // The running command finishes first; then everything queued up to here is dropped.
        QueueInsertFront(n->CmdQueue, Packet(kQueueTerminate, node), 5000);
        QueueAddSequenceEnd(n->CmdQueue);
    } else {
        QueueDropSequence(n->CmdQueue);
    }
}

void TDefaultHandler::ProcessQueue(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->TimeOut >= 1) return;
    auto e = QueuePop(n->CmdQueue);
    if (!e) return;
    n->TimeOut = -1;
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
        case cmSeizure: ChanOn(blk, node); break;
        case cmConnect:
            if (p.size() < 10) break;
            switch (u8At(9)) {
                case 0: ConnMatr(blk, node, i32At(5)); break;
                case 1: ConnNodeToListen(blk, node, i32At(5)); break;
                case 2: ChanBridge(blk, node, i32At(5), std::string_view(p).substr(std::min<size_t>(11, p.size()))); break;
                default: break;
            }
            break;
        case cmDisconnect:
            if (p.size() < 9) ChanOff(blk, node);
            else ChanOffReason(blk, node, static_cast<uint8_t>(i32At(5)));
            break;
        case cmHold: ChanHold(blk, node); break;
        case cmRepeatCall: RepeatCall(blk, node); break;
        case cmStoreNumber:
            if (p.size() < 13) break;
            DialNumber(blk, node, std::string_view(p).substr(13), i32At(5), i32At(9));
            break;
        case cmAddNodeToConference:
            if (p.size() < 10) break;
            AddToConference(blk, node, u8At(9) != 0, i32At(5));
            break;
        case cmRemoveNodeFromConference:
            if (p.size() < 9) break;
            RemoveFromConference(blk, node, i32At(5));
            break;
        case cmConnectVoice:
            if (p.size() < 6) break;
            ConnectPhrase(blk, node, std::string_view(p).substr(6), u8At(5));
            break;
        case kQueueTerminate:
            blk.TerminateSequence(node);
            ProcessQueue(blk, node);
            break;
        case kQueueOwnerRequest: {
            auto rec = NodeOwnerRec::DecodeShort(std::string_view(p).substr(1));
            if (!rec) break;
            blk.TakeNode(node, rec->Mode, rec->Cause);
            if (NodeRec* again = blk.NodeAt(node)) again->TimeOut = e->Time;
            break;
        }
        default: break;
    }
}

void TDefaultHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    switch (n->IntState) {
        case insWReady: SoftLineError(blk, node, 1, "insWReady"); break;
        case insDial:
            OnBusy(blk, node, 0);
            BlkTrace(Format("SOFT LINE BUSY [Node=%d, Reason=%d, IntState=\"%s\"]", node, 0, "insDial"));
            break;
        case insHold:
            if (n->State != nsVoice) {
                BlkTrace(Format("TIMER WATCH DOG in HOLD [Node=%d, Timer=%d, IntState=\"%s\"]", node, n->TimeOut,
                                   "insHold"));
                n->TimeOut = -1;
                ProcessQueue(blk, node);
            } else {
                BlkTrace(Format("TIMER WATCH DOG in VOICE HOLD [Node=%d, Timer=%d, IntState=\"%s\"]", node,
                                   n->TimeOut, "insHold"));
                ChanHold(blk, node);
            }
            break;
        case insWHold:
        case insConference: break;
        case insWConnect: SoftLineError(blk, node, 1, "insWConnect"); break;
        case insReset:
            if (n->ErrorCode != 0) SoftLineError(blk, node, n->ErrorCode, "insReset");
            else SoftLineError(blk, node, 3, "insReset");
            break;
        case insError: SoftLineError(blk, node, n->ErrorCode, "insError"); break;
        default:
            n->TimeOut = -1;
            ProcessQueue(blk, node);
            break;
    }
}

void TDefaultHandler::OnDtmfTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    std::string rest = n->DtmfRest;  // DialDTMF may set a new rest
    BlkTrace(Format("DialDTMF timeout END [Node=%d, Number=\"%s\"]", node, rest.c_str()));
    DialDTMF(blk, node, rest);
    if (n->DtmfTimeOut < 1) n->DtmfRest.clear();
}

void TDefaultHandler::OnLineError(TBLK& blk, int32_t node, int32_t code) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->WaitNode >= 0) {
        int32_t w = n->WaitNode;
        n->WaitNode = -1;
        blk.ChanHold(w);
    }
    QueueTrim(n->CmdQueue);
    n->TimeOut = -1;
    n->Digits.clear();
    n->DialRest.clear();
    n->AON.clear();
    n->AONIndex = 0;
    n->ErrorCode = code;
    if (n->IntState != insReset) {
        n->State = nsLineError;
        blk.EvLineError.Fire(node, code);
    } else {
        ChanOff(blk, node);
        n->IntState = insError;
        n->ErrorCode = code;
    }
}

void TDefaultHandler::OnNoTransite(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    auto toHold = [&blk](int32_t which, NodeRec& r) {
        r.TimeOut = -1;
        r.IntState = insHold;
        r.State = nsHold;
        blk.EvState.Fire(which, 1);
    };
    if (n->IntState == insWConnect) {
        n->TimeOut = -1;
        n->IntState = insHold;
        n->State = nsHold;
        if (NodeRec* peer = blk.NodeAt(n->PeerNode)) {
            int32_t p = n->PeerNode;
            toHold(p, *peer);
            if (!peer->CmdQueue.empty())
                if (TChanelHandler* h = blk.HandlerOf(p)) h->ProcessQueue(blk, p);
        }
        blk.EvState.Fire(node, 1);
        if (!n->CmdQueue.empty()) ProcessQueue(blk, node);
    } else if (n->IntState == insAnswered || n->IntState == insHold) {
        toHold(node, *n);
        if (!n->CmdQueue.empty()) ProcessQueue(blk, node);
    }
    blk.EvNoTransite.Fire(node);
}

void TDefaultHandler::OnNumber(TBLK& blk, int32_t node, std::string_view digits) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError) return;
    n->Digits.assign(digits);
    for (char& c : n->Digits) {
        uint8_t b = static_cast<uint8_t>(c);
        if (b < 16) {
            blk.EvDigit.Fire(node, b);
            continue;
        }
        if (b == 16) {
            b = 26;  // the digit 0 of DTMF
            c = static_cast<char>(b);
        }
        if (b >= 32) blk.EvDigit.Fire(node, b);
        else blk.EvDtmf.Fire(node, static_cast<uint8_t>(b - 16));
    }
    blk.EvNumber.Fire(node, n->Digits);
}

void TDefaultHandler::OnCallInfo(TBLK& blk, int32_t node, std::string_view info) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->CallInfoText.append(info);
    n->CallInfoText.append("\r\n");
}

void TDefaultHandler::OnAON(TBLK& blk, int32_t node, std::string_view digits) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError) return;
    n->AON = DecodeDigits(digits);
    if (!n->AON.empty()) blk.EvAON.Fire(node, n->AON);
}

void TDefaultHandler::OnOnline(TBLK&, int32_t) {}
void TDefaultHandler::OnCall(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnModemOperation(TBLK&, int32_t, int32_t, std::string_view, uint8_t) {}

void TDefaultHandler::OnOffLine(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->DtmfTimeOut = -1;
    n->DtmfRest.clear();
    n->CallInfoText.clear();
    if (n->IntState == insError) {
        SendToBlk(CmdDisconnect(node));
        n->IntState = insReset;
        n->WaitNode = -1;
        n->TimeOut = 5000;
        return;
    }
    const uint8_t old = n->IntState;
    n->TimeOut = -1;
    n->State = nsIdle;
    n->Digits.clear();
    n->DialRest.clear();
    n->AON.clear();
    n->PendingPhrase.clear();
    n->AONIndex = 0;
    n->IntState = insIdle;
    auto statusLine = [&](int32_t cw) {
        BlkTrace(Format("Send GETStatus from TDefaultHandler.OnOffLine [Node=%d, NewIntState=%d, State=%d, "
                           "TimeOut=%d (ms), CW=%d]",
                           node, n->IntState, n->State, n->TimeOut, cw));
    };
    if ((old == insHold || old == insConnected) && IsValidNode(n->PeerNode)) {
        statusLine(n->PeerNode);
        SendToBlk(CmdGetNodeStatus(n->PeerNode));
    }
    if (old == insBusy || old == insWConnect) {
        if (NodeRec* w = blk.NodeAt(n->WaitNode)) {
            w->TimeOut = -1;
            w->IntState = insWStatus;
            statusLine(n->WaitNode);
            SendToBlk(CmdGetNodeStatus(n->WaitNode));
        }
    }
    n->WaitNode = -1;
    n->PeerNode = -1;
    n->TimeOut = -1;
    n->CallDir = cdNone;
    if (old != insWStatus) {
        // A take or free request survives the release; so does a number still to be dialled
        // when nothing else is left.
        std::string before = n->CmdQueue;
        QueueTrim(n->CmdQueue);
        if (n->CmdQueue.empty()) {
            QueueSeek(before, 0x06);
            if (QueueFirstCode(before) == 0x06) n->CmdQueue.swap(before);
        }
    }
    ProcessQueue(blk, node);
    if (old != insWStatus) blk.EvState.Fire(node, 0);
}

void TDefaultHandler::OnFree(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError || n->IntState == insFree) return;
    n->TimeOut = -1;
    n->State = nsReleased;
    n->IntState = insFree;
    ProcessQueue(blk, node);
    blk.EvFree.Fire(node);
}

void TDefaultHandler::OnBusy(TBLK& blk, int32_t node, int32_t cause) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError || n->IntState == insBusy) return;
    const uint8_t old = n->IntState;
    n->TimeOut = -1;
    n->State = nsBusy;
    n->IntState = insBusy;
    ProcessQueue(blk, node);
    blk.EvBusy.Fire(node, cause);
    if (old == insConnected) blk.EvState.Fire(node, 0);
}

void TDefaultHandler::OnAnswer(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError) return;
    BlkTrace(Format("msAnswer TDefaultHandler.OnAnswer [Node=%d, IntState=%d, State=%d, TimeOut=%d (ms)]", node,
                       n->IntState, n->State, n->TimeOut));
    switch (n->IntState) {
        case insAnswered:
        case insHold: ProcessQueue(blk, node); return;
        case insConference:
        case insWConnect: return;
        default: break;
    }
    n->TimeOut = -1;
    n->PendingPhrase.clear();
    if (n->IntState == insDial || n->IntState == insFree) {
        n->State = nsAnswered;
        n->IntState = insAnswered;
        blk.EvAnswer.Fire(node);
        ProcessQueue(blk, node);
    } else {
        n->State = nsHold;
        n->IntState = insHold;
        n->PeerNode = -1;
        blk.EvState.Fire(node, 1);
        ProcessQueue(blk, node);
    }
}

void TDefaultHandler::OnReadyForNum(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError) return;
    n->TimeOut = -1;
    n->State = nsDialling;
    if (n->IntState != insDial) {
        n->IntState = insDial;
        blk.EvState.Fire(node, 6);
    }
    std::string rest(TrimText(n->DialRest));
    n->DialRest.clear();
    if (!rest.empty()) SendToBlk(CmdStoreNumber(node, EncodeDialString(rest)));
    ProcessQueue(blk, node);
}

void TDefaultHandler::OnVoiceOperation(TBLK& blk, int32_t node, std::string_view data, uint8_t mode) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    const uint8_t s = n->IntState;
    const bool flag = s == insCall || s == insDial || s == insError || s == insWStatus;
    blk.EvVoice.Fire(node, mode, flag, data);
    if (mode == 0 || mode == 6) {
        // A phrase started: while dialling the line keeps its state but shows the voice.
        if (flag && s != insDial) return;
        n->TimeOut = -1;
        if (s != insDial && s != insFree) n->IntState = insHold;
        n->State = nsVoice;
        n->PeerNode = -1;
        WireReader r(data);
        const uint16_t w = r.u16(65535);
        if (w < 16) {
            if (n->PlayOnes) n->TimeOut = 4000;
            else if (!n->CmdQueue.empty()) n->TimeOut = 11000;
            blk.EvState.Fire(node, 3);
        } else {
            const int first = QueueFirstCode(n->CmdQueue);
            if (n->PlayOnes && (n->CmdQueue.empty() || first == 0x02 || first == 0x16)) return;
            ProcessQueue(blk, node);
        }
        return;
    }
    if (flag) return;
    n->PendingPhrase.clear();
    switch (s) {
        case insWHold:
        case insConference:
        case insWConnect:
        case insWStatus: return;
        case insIdle:
        case insFree:
        case insBusy:
        case insReset: ProcessQueue(blk, node); return;
        default: break;
    }
    n->TimeOut = -1;
    n->IntState = insHold;
    n->State = n->CallDir == cdOutgoing ? nsAnswered : nsHold;
    blk.EvState.Fire(node, n->State);
    ProcessQueue(blk, node);
}

void TDefaultHandler::OnConnected(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* n = blk.NodeAt(node);
    NodeRec* to = blk.NodeAt(nodeTo);
    if (!n || !to || n->IntState == insError) return;
    if (n->IntState == insWConnect || n->CmdQueue.empty()) {
        n->State = nsTalk;
        n->IntState = insConnected;
        n->PeerNode = nodeTo;
        n->WaitNode = -1;
        n->TimeOut = -1;
        to->TimeOut = -1;
        to->State = nsTalk;
        to->IntState = insConnected;
        to->PeerNode = node;
        blk.EvState.Fire(node, 2);
        blk.EvState.Fire(nodeTo, 2);
        if (TChanelHandler* h = blk.HandlerOf(nodeTo)) h->ProcessQueue(blk, nodeTo);
    }
    ProcessQueue(blk, node);
}

void TDefaultHandler::OnConnected1(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insCall || n->IntState == insError) return;
    if (!(n->IntState == insWHold && n->State == nsIncoming)) {
        n->State = nsHold;
        n->IntState = insHold;
        n->TimeOut = -1;
    }
    n->PeerNode = nodeTo;
    n->WaitNode = -1;
    NodeRec* to = blk.NodeAt(nodeTo);
    if (!to) return;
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
    if (TChanelHandler* h = blk.HandlerOf(nodeTo)) h->ProcessQueue(blk, nodeTo);
    if (n->IntState == insHold) ProcessQueue(blk, node);
}

void TDefaultHandler::OnConnected2(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* n = blk.NodeAt(node);
    NodeRec* to = blk.NodeAt(nodeTo);
    if (!n || !to || n->IntState == insError) return;
    for (auto [r, peer] : {std::pair{n, nodeTo}, std::pair{to, node}}) {
        r->State = nsBridged;
        r->IntState = insConnected;
        r->TimeOut = -1;
        r->PeerNode = peer;
    }
    n->WaitNode = -1;
    blk.EvBridged.Fire(node, nodeTo);
    ProcessQueue(blk, node);
    if (TChanelHandler* h = blk.HandlerOf(nodeTo)) h->ProcessQueue(blk, nodeTo);
}

void TDefaultHandler::OnConnectedFS(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    BlkTrace(Format("Receive FSConnection (OnConnectedFS) [Node=%d, FSNode=%d, IntState=%d, TimeOut=%d (ms)]",
                       node, nodeTo, n->IntState, n->TimeOut));
    if (n->TimeOut >= 0 && (n->IntState == insWHold || n->IntState == insWStatus)) {
        BlkTrace(Format("Off wait timer (OnConnectedFS) [Node=%d, NewIntState=%s, Was TimeOut=%d (ms)]", node,
                           "insHold", n->TimeOut));
        n->IntState = insHold;
        n->TimeOut = -1;
        ProcessQueue(blk, node);
    }
}

void TDefaultHandler::OnBlocking(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->State = nsBlocked;
    blk.EvBlocking.Fire(node);
}

void TDefaultHandler::OnExtVoice(TBLK& blk, int32_t node, std::string_view list, uint8_t byte6,
                                 uint8_t byte5, uint8_t code) {
    if (IsValidNode(node)) blk.EvExtVoice.Fire(node, code, list, byte6, byte5);
}

}  // namespace varn
