// Line-type handlers: how each kind of line is seized, shows an incoming call, reads msOnline,
// dials out and treats its time-outs. Whatever a class does not override is the default's.
#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/chanel_handler.h"
#include "blk/handler_support.h"
#include "blk/hardware_packets.h"
#include "blk/send_to_blk.h"
#include "platform/text_format.h"

namespace varn {
using namespace handler;

namespace {

// ChanOn's hold: the line waits up to 4000 ms for it.
void HoldLine(int32_t node, NodeRec& n) {
    BlkTrace(Format("Send CMHOLD (ChanOn) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]", node,
                       "insWHold", n.IntState, 4000));
    SendToBlk(CmdHold(node));
    n.IntState = insWHold;
    n.TimeOut = 4000;
}

void IgnoreLine(const char* who, int32_t node, const NodeRec& n, const char* tail = "") {
    BlkTrace(Format("%s.ChanOn [Node=%d, IntState=%d,  TimeOut=%d (ms)] ->IGNORE%s", who, node, n.IntState,
                       n.TimeOut, tail));
}

bool AdaseVariantB(TBLK& blk, int32_t node) { return (LineFlags(blk, node) & 0x80) != 0; }

// Seizure once the number is stored: the line waits for readiness as long as the number takes.
void SeizeToDial(TBLK& blk, int32_t node, NodeRec& n, std::string_view encoded) {
    n.CallDir = cdOutgoing;
    SendToBlk(CmdSeizure(node));
    n.IntState = insWReady;
    n.State = nsDialling;
    n.TimeOut = DialTimeOut(LineFlags(blk, node), encoded) + 1000;
}

}  // namespace

int32_t DialTimeOut(int32_t lineFlags, std::string_view encoded) {
    if ((lineFlags & 0x20) == 0 || encoded.empty()) return 12000;
    int32_t t = 2000;
    bool fast = false;
    for (char ch : encoded) {
        uint8_t b = static_cast<uint8_t>(ch);
        if (b < 16) t += fast ? 400 : 4000;
        else if (b == 0x23) fast = false;
        else if (b == 0x2A) fast = true;
        else if (b >= 0x80 && b <= 0x8F) t += (b - 0x80) * 1000;
    }
    return t < 12000 ? 12000 : t;
}

// --- Shared building blocks ---------------------------------------------------------------------

bool TDefaultHandler::SeizeOrHold(TBLK& blk, int32_t node, int32_t deferTime) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return true;
    if (DeferWhileWaiting(*n, 0x01, node, deferTime)) return true;
    if (n->IntState != insCall) return false;
    SendToBlk(CmdSeizure(node));
    n->TimeOut = 4000;
    BlkTrace(Format("Send CMSEIZURE (ChanOn) [Node=%d, NewIntState=\"%s\", OldIntState=\"%s\", TimeOut=%d (ms)]",
                       node, "insWHold", "insCall", n->TimeOut));
    n->IntState = insWHold;
    return true;
}

void TDefaultHandler::HoldTransition(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->TimeOut = -1;
    n->State = nsHold;
    n->IntState = insHold;
    n->PeerNode = -1;
    ProcessQueue(blk, node);
    blk.EvState.Fire(node, 1);
}

void TDefaultHandler::IncomingCall(TBLK& blk, int32_t node, int32_t callId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->TimeOut = -1;
    n->CallId = callId;
    n->State = nsIncoming;
    n->IntState = insCall;
    ProcessQueue(blk, node);
    blk.EvCall.Fire(node, callId, 0);
}

void TDefaultHandler::CallUnlessReset(TBLK& blk, int32_t node, int32_t callId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->IntState == insReset) ChanOff(blk, node);
    else if (n->IntState != insCall) IncomingCall(blk, node, callId);
}

void TDefaultHandler::DeferDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    std::string p = Packet(0x06, node);
    WireWriter(p).i32(aonIndex).i32(callCategory).bytes(number);
    QueueAdd(n->CmdQueue, p, 3000);
}

bool TDefaultHandler::DeferOrResetDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                       int32_t callCategory, bool dropPhrase) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return true;
    if (Waiting(*n)) {
        DeferDial(blk, node, number, aonIndex, callCategory);
        return true;
    }
    if (n->IntState == insIdle) return false;
    SendToBlk(CmdGetNodeStatus(node));
    n->IntState = insReset;
    if (dropPhrase) n->PendingPhrase.clear();
    n->TimeOut = 5000;
    return true;
}

void TDefaultHandler::TrunkDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    if (DeferOrResetDial(blk, node, number, aonIndex, callCategory, true)) return;
    NodeRec* n = blk.NodeAt(node);
    n->AONIndex = aonIndex;
    n->CallCategory = callCategory;
    const std::string encoded = EncodeDialString(number);
    SendToBlk(CmdStoreNumber(node, AonPrefix(aonIndex, blk.SystemParams().AonIndexEscaped()) +
                                       CategoryPrefix(callCategory) + encoded));
    n->DialRest.clear();
    SeizeToDial(blk, node, *n, encoded);
}

void TDefaultHandler::Repeat(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (DeferWhileWaiting(*n, 0x05, node, -1)) return;
    if (n->IntState != insFree) {
        SendToBlk(CmdGetNodeStatus(node));
        n->IntState = insWStatus;
        n->TimeOut = 5000;
        return;
    }
    SendToBlk(CmdRepeatCall(node));
    n->TimeOut = -1;
}

void TDefaultHandler::TrunkFree(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError || n->IntState == insFree) return;
    if (n->State == nsDialling && (LineFlags(blk, node) & 0x01)) SendToBlk(CmdRepeatCall(node));
    TDefaultHandler::OnFree(blk, node);
}

void TDefaultHandler::RepeatDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                 int32_t callCategory) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (Waiting(*n)) {
        DeferDial(blk, node, number, aonIndex, callCategory);
        return;
    }
    n->AONIndex = aonIndex;
    n->CallCategory = callCategory;
    SendToBlk(CmdRepeatCall(node));
    n->IntState = insDial;
    n->State = nsDialling;
    blk.EvState.Fire(node, 6);
    n->TimeOut = -1;
}

// --- Telephone sets -------------------------------------------------------------------------------

void TPAHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insWReady || n->IntState == insReset) return;
    TDefaultHandler::OnTimeOut(blk, node);
}

void TPAHandler::OnNumber(TBLK& blk, int32_t node, std::string_view digits) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insError) return;
    n->Digits.assign(digits);
    // A set dials by tone: every code is a DTMF digit.
    for (char& c : n->Digits) {
        uint8_t b = static_cast<uint8_t>(c);
        if (b == 0 || b == 16) {
            b = b == 0 ? 10 : 26;
            c = static_cast<char>(b);
        }
        if (b < 16) blk.EvDtmf.Fire(node, b);
        else if (b < 32) blk.EvDtmf.Fire(node, static_cast<uint8_t>(b - 16));
        else blk.EvDigit.Fire(node, b);
    }
    blk.EvNumber.Fire(node, n->Digits);
}

void TPAHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    switch (n->IntState) {
        case insIdle: OnCall(blk, node, 0); break;
        case insCall:
        case insDial:
        case insWHold:
        case insWStatus: HoldTransition(blk, node); break;
        default: break;
    }
}

void TPAHandler::OnCall(TBLK& blk, int32_t node, int32_t callId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    switch (n->IntState) {
        case insIdle:
        case insCall:
        case insWHold:
        case insReset:
        case insError:
        case insWStatus: IncomingCall(blk, node, callId); break;
        default: break;
    }
}

void TPAHandler::ChanOn(TBLK& blk, int32_t node) {
    if (SeizeOrHold(blk, node, 2000)) return;
    NodeRec* n = blk.NodeAt(node);
    switch (n->IntState) {
        case insIdle:
            SendToBlk(CmdSeizure(node));
            n->IntState = insDial;
            n->State = nsDialling;
            blk.EvState.Fire(node, 6);
            n->TimeOut = -1;
            break;
        case insDial:
        case insWHold: IgnoreLine("TPAHandler", node, *n); break;
        default:
            n->PendingPhrase.clear();
            HoldLine(node, *n);
            break;
    }
}

void TPAHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                            int32_t callCategory) {
    if (!IsValidNode(node)) return;
    SendToBlk(CmdStoreNumber(node, AonPrefix(aonIndex, blk.SystemParams().AonIndexEscaped()) +
                                       CategoryPrefix(callCategory) + EncodeDialString(TrimText(number))));
    ChanOn(blk, node);
}

// --- Outgoing trunks ------------------------------------------------------------------------------

void TSLMoutHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || (n->IntState != insWHold && n->IntState != insWStatus)) return;
    n->PendingPhrase.clear();
    HoldTransition(blk, node);
}

void TSLMoutHandler::OnFree(TBLK& blk, int32_t node) { TrunkFree(blk, node); }

void TSLMoutHandler::ChanOn(TBLK& blk, int32_t node) {
    if (NodeRec* n = blk.NodeAt(node)) IgnoreLine("TSLMOutHandler", node, *n);
}

void TSLMoutHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    TrunkDial(blk, node, number, aonIndex, callCategory);
}

void TSLMoutHandler::RepeatCall(TBLK& blk, int32_t node) { Repeat(blk, node); }

// --- Two-way trunks -------------------------------------------------------------------------------

void TSLMInOutHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->IntState == insWHold) {
        if (n->CallDir != cdIncoming) {
            n->IntState = insHold;
            n->TimeOut = -1;
            ProcessQueue(blk, node);
        } else {
            SoftLineError(blk, node, n->ErrorCode != 0 ? n->ErrorCode : 3, "insWHold");
        }
        return;
    }
    if (n->IntState == insReset && n->CallDir != cdOutgoing) {
        n->TimeOut = -1;
        ProcessQueue(blk, node);
        return;
    }
    TDefaultHandler::OnTimeOut(blk, node);
}

void TSLMInOutHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    const uint8_t s = n->IntState;
    const bool out = n->CallDir == cdOutgoing && (s == insWHold || s == insWStatus);
    const bool in = n->CallDir == cdIncoming && (s == insCall || s == insWHold || s == insWStatus);
    if (!out && !in) return;
    n->PendingPhrase.clear();
    HoldTransition(blk, node);
}

void TSLMInOutHandler::OnCall(TBLK& blk, int32_t node, int32_t callId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    BlkTrace(Format("BLK CALL MSG [Node=%d,  IntState=\"%d\"]", node, n->IntState));
    if (n->IntState == insReset) {
        ChanOff(blk, node);
    } else if (n->IntState != insCall) {
        n->CallDir = cdIncoming;
        IncomingCall(blk, node, callId);
    }
}

void TSLMInOutHandler::OnFree(TBLK& blk, int32_t node) { TrunkFree(blk, node); }

void TSLMInOutHandler::ChanOn(TBLK& blk, int32_t node) {
    if (SeizeOrHold(blk, node, 3000)) return;
    NodeRec* n = blk.NodeAt(node);
    if (n->IntState == insIdle) return;
    if (n->CallDir != cdIncoming) {
        IgnoreLine("TSLInOutHandler", node, *n, " (for out)");
        return;
    }
    HoldLine(node, *n);
}

void TSLMInOutHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                  int32_t callCategory) {
    TrunkDial(blk, node, number, aonIndex, callCategory);
}

void TSLMInOutHandler::RepeatCall(TBLK& blk, int32_t node) { Repeat(blk, node); }

// --- Incoming trunks ------------------------------------------------------------------------------

void TSLinHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insWReady || n->IntState == insDial) return;
    TDefaultHandler::OnTimeOut(blk, node);
}

void TSLinHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    switch (n->IntState) {
        case insCall:
        case insWHold:
        case insWStatus: HoldTransition(blk, node); break;
        case insReset: OnOffLine(blk, node); break;
        default: break;
    }
}

void TSLinHandler::OnCall(TBLK& blk, int32_t node, int32_t callId) { CallUnlessReset(blk, node, callId); }

void TSLinHandler::ChanOn(TBLK& blk, int32_t node) {
    if (SeizeOrHold(blk, node, 3000)) return;
    NodeRec* n = blk.NodeAt(node);
    HoldLine(node, *n);
}

// --- Subscriber lines -----------------------------------------------------------------------------

void TALInOutHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    // The subscriber's exchange never asks for the number: the wait itself is the readiness.
    if (n->IntState == insWReady) TDefaultHandler::OnReadyForNum(blk, node);
    else TDefaultHandler::OnTimeOut(blk, node);
}

void TALInOutHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    switch (n->IntState) {
        case insCall:
        case insWHold:
        case insWStatus: HoldTransition(blk, node); break;
        case insWReady:
        case insDial:
            n->IntState = insDial;
            OnAnswer(blk, node);  // the subscriber answered
            break;
        default: break;
    }
}

void TALInOutHandler::OnOffLine(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->DtmfTimeOut = -1;
    if (n->IntState == insDial) TDefaultHandler::OnReadyForNum(blk, node);
    else TDefaultHandler::OnOffLine(blk, node);
}

void TALInOutHandler::OnCall(TBLK& blk, int32_t node, int32_t callId) { CallUnlessReset(blk, node, callId); }

void TALInOutHandler::OnBusy(TBLK& blk, int32_t node, int32_t cause) {
    if (!IsValidNode(node)) return;
    SendToBlk(CmdDisconnect(node));
    TDefaultHandler::OnBusy(blk, node, cause);
}

void TALInOutHandler::ChanOn(TBLK& blk, int32_t node) {
    if (SeizeOrHold(blk, node, 3000)) return;
    NodeRec* n = blk.NodeAt(node);
    if (n->IntState == insIdle || n->IntState == insDial) return;
    n->TimeOut = 4000;
    BlkTrace(Format("Send CMHOLD (ChanOn) [Node=%d, NewIntState=%d, OldIntState=%d, TimeOut=%d (ms)]", node,
                       insWHold, n->IntState, n->TimeOut));
    SendToBlk(CmdHold(node));
    n->IntState = insWHold;
}

void TALInOutHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                 int32_t callCategory) {
    if (DeferOrResetDial(blk, node, number, aonIndex, callCategory, false)) return;
    TrunkDial(blk, node, number, aonIndex, callCategory);
    NodeRec* n = blk.NodeAt(node);
    n->TimeOut = 5000;
    n->IntState = insWReady;
}

// --- ADASE digital lines --------------------------------------------------------------------------

void TAdaseDInOutHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->IntState == insWReady || n->IntState == insDial) {
        if (AdaseVariantB(blk, node)) OnAnswer(blk, node);
        else OnFree(blk, node);
        return;
    }
    TALInOutHandler::OnOnline(blk, node);
}

void TAdaseDInOutHandler::OnOffLine(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->IntState == insDial && AdaseVariantB(blk, node)) {
        SendToBlk(CmdSeizure(node));
        return;
    }
    TALInOutHandler::OnOffLine(blk, node);
}

void TAdaseDInOutHandler::ChanOn(TBLK& blk, int32_t node) {
    if (AdaseVariantB(blk, node)) TALInOutHandler::ChanOn(blk, node);
}

void TAdaseDInOutHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                     int32_t callCategory) {
    RepeatDial(blk, node, number, aonIndex, callCategory);
}

// --- Long-distance lines --------------------------------------------------------------------------

void TMGLHandler::ChanReset(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->State = nsHold;
    n->IntState = insIdle;
    n->ErrorCode = 0;
    n->TimeOut = -1;
    n->PeerNode = -1;
    n->AON.clear();
    n->PendingPhrase.clear();
    n->CmdQueue.clear();
    if (blk.IsNodeMine(node)) blk.EvState.Fire(node, 0);
}

void TMGLHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    switch (n->IntState) {
        case insCall: OnOffLine(blk, node); break;
        case insWReady:
        case insDial: break;
        case insWHold: OnOnline(blk, node); break;
        case insReset:
            if (n->ErrorCode != 0) SoftLineError(blk, node, n->ErrorCode, "insReset");
            else OnOffLine(blk, node);
            break;
        default: TDefaultHandler::OnTimeOut(blk, node); break;
    }
}

void TMGLHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    const uint8_t dir = n->CallDir;
    n->CallDir = cdNone;
    switch (n->IntState) {
        case insIdle:
        case insReset: OnOffLine(blk, node); break;
        case insDial: OnAnswer(blk, node); break;
        case insConference:
        case insConnected: break;
        case insWStatus:
            if (dir != 1) {
                n->TimeOut = -1;
                n->IntState = insIdle;
                n->State = nsIdle;
                ProcessQueue(blk, node);
            } else {
                n->IntState = insWHold;
                OnOnline(blk, node);
            }
            break;
        default: HoldTransition(blk, node); break;
    }
}

void TMGLHandler::OnCall(TBLK& blk, int32_t node, int32_t callId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insHold || n->IntState == insConnected) return;
    n->CallDir = cdIncoming;
    IncomingCall(blk, node, callId);
}

void TMGLHandler::OnFree(TBLK&, int32_t) {}
void TMGLHandler::OnBusy(TBLK&, int32_t, int32_t) {}
void TMGLHandler::OnReadyForNum(TBLK&, int32_t) {}

void TMGLHandler::ChanOff(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (DeferWhileWaiting(*n, 0x03, node, 100)) return;
    if (n->PendingPhrase.empty()) {
        n->IntState = insReset;
        SendToBlk(CmdDisconnect(node));
        n->ErrorCode = 0;
        n->TimeOut = 5000;
        return;
    }
    // The phrase is stopped first; the release follows once the line is held.
    ConnectPhrase(blk, node, {}, 0);
    QueueAdd(n->CmdQueue, Packet(0x03, node), 100);
}

void TMGLHandler::ChanOn(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (DeferWhileWaiting(*n, 0x01, node, 2000)) return;
    SendToBlk(CmdGetNodeStatus(node));
    n->IntState = insWHold;
    n->TimeOut = 4000;
}

void TMGLHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                             int32_t callCategory) {
    RepeatDial(blk, node, number, aonIndex, callCategory);
}

void TMGLHandler::RepeatCall(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    DialNumber(blk, node, {}, n->AONIndex, n->CallCategory);
}

// --- Operator headsets ----------------------------------------------------------------------------

void TGarnHandler::ChanReset(TBLK& blk, int32_t node) {
    TDefaultHandler::ChanReset(blk, node);
    if (NodeRec* n = blk.NodeAt(node)) {
        n->IntState = insHold;
        n->State = nsHold;
    }
}

void TGarnHandler::OnTimeOut(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->IntState == insWHold) {
        n->IntState = insHold;
        n->TimeOut = -1;
        ProcessQueue(blk, node);
    } else if (n->IntState == insConference) {
        TDefaultHandler::OnTimeOut(blk, node);
    } else {
        n->TimeOut = -1;
        if (n->CmdQueue.empty()) ChanHold(blk, node);
        ProcessQueue(blk, node);
    }
}

void TGarnHandler::OnOnline(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || n->IntState == insHold || n->IntState == insConference || n->IntState == insWConnect) return;
    n->IntState = insHold;
    n->State = nsHold;
    n->TimeOut = -1;
    ProcessQueue(blk, node);
    blk.EvState.Fire(node, 1);
}

void TGarnHandler::OnBusy(TBLK&, int32_t, int32_t) {}

void TGarnHandler::ChanOff(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->IntState = insHold;
    TDefaultHandler::ChanOff(blk, node);
    n->IntState = insHold;
    n->State = nsHold;
    n->TimeOut = -1;
    ProcessQueue(blk, node);
}

void TGarnHandler::ChanOn(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (DeferWhileWaiting(*n, 0x01, node, 2000)) return;
    if (n->IntState == insIdle) {
        SendToBlk(CmdSeizure(node));
        n->IntState = insWHold;
        n->State = nsReleased;
        blk.EvFree.Fire(node);
        n->TimeOut = -1;
    } else {
        SendToBlk(CmdHold(node));
        n->IntState = insWHold;
        n->TimeOut = 4000;
    }
}

// --- Multimedia lines -----------------------------------------------------------------------------

void TMMediaHandler::OnNumber(TBLK& blk, int32_t node, std::string_view digits) {
    if (!IsValidNode(node)) return;
    std::string text;
    text.reserve(digits.size() * 2);
    for (char c : digits) {
        uint8_t b = static_cast<uint8_t>(c);
        if (b >= 16) text.push_back(HexDigit(b >> 4));
        text.push_back(HexDigit(b));
    }
    blk.EvNumber.Fire(node, text);
}

void TMMediaHandler::OnModemOperation(TBLK& blk, int32_t node, int32_t length, std::string_view data,
                                      uint8_t operation) {
    if (IsValidNode(node)) blk.EvModemOp.Fire(node, operation, length, data);
}

void TMMediaHandler::ModemOperation(TBLK&, int32_t node, uint8_t operation, int32_t length, std::string_view data) {
    if (!IsValidNode(node)) return;
    // Never more than the caller handed over.
    size_t n = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), data.size());
    SendToBlk(CmdModemOperation(node, operation, data.substr(0, n)));
}

void TMMediaHandler::DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    if (DeferOrResetDial(blk, node, number, aonIndex, callCategory, false)) return;
    NodeRec* n = blk.NodeAt(node);
    for (char c : number) {
        if (c >= '0' && c <= '9') n->DialRest.push_back(static_cast<char>(c - '0'));
        else if (c >= 'A' && c <= 'F') n->DialRest.push_back(static_cast<char>(c - 'A' + 10));
    }
    SendToBlk(CmdStoreNumber(node, n->DialRest));
    SeizeToDial(blk, node, *n, n->DialRest);
}

void TMMediaHandler::ConnMatr(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* a = blk.NodeAt(node);
    NodeRec* b = blk.NodeAt(nodeTo);
    if (!a || !b) return;
    if (Waiting(*a) && !MayInterrupt(*a)) {
        QueueAdd(a->CmdQueue, ConnectPacket(node, nodeTo, 0x00), 5000);
        return;
    }
    uint8_t s = a->IntState;
    if (s == insBusy && IsSLMLine(blk, node)) s = insAnswered;
    switch (s) {
        case insCall:
        case insDial:
        case insFree:
        case insAnswered:
        case insHold:
        case insWConnect:
        case insConnected: break;
        default: return;
    }
    if (b->IntState == insIdle) return;
    a->IntState = insWConnect;
    a->TimeOut = 5000;
    a->WaitNode = nodeTo;
    b->WaitNode = node;
    if (Waiting(*b) && b->IntState != insWConnect) {
        blk.ConnMatr(nodeTo, node);
        return;
    }
    a->WaitNode = -1;
    b->WaitNode = -1;
    b->IntState = insWConnect;
    b->TimeOut = 5000;
    SendToBlk(CmdConnect(nodeTo, node));
}

}  // namespace varn
