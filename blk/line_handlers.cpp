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
void HoldLine(NodeRec& n) {
    // Traced before the change below, because the line prints the old IntState.
    BlkTraceFormat("Send CMHOLD (ChanOn) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]", n.Node,
                      "insWHold", n.IntState, 4000);
    SendToBlk(CmdHold(n.Node));
    n.IntState = insWHold;
    n.TimeOut = 4000;
}

void IgnoreLine(const char* who, const NodeRec& n, const char* tail = "") {
    BlkTraceFormat("%s.ChanOn [Node=%d, IntState=%d,  TimeOut=%d (ms)] ->IGNORE%s", who, n.Node, n.IntState,
                      n.TimeOut, tail);
}

// This flag bit selects how TAdaseDInOutHandler reacts: with it set, going online while dialling
// is an answer and ChanOn works as on a subscriber line; with it clear, the same event frees the
// line and ChanOn does nothing.
bool AdaseVariantB(TBLK& blk, int32_t node) { return (LineFlags(blk, node) & 0x80) != 0; }

// Seizure once the number is stored: the line waits for readiness as long as the number takes.
void SeizeToDial(TBLK& blk, NodeRec& n, std::string_view encoded) {
    // The number must have gone out with CmdStoreNumber before this is called, because the seizure
    // carries just the node.
    n.CallDir = cdOutgoing;
    SendToBlk(CmdSeizure(n.Node));
    n.IntState = insWReady;
    n.State = nsDialling;
    // One second on top of DialTimeOut, so the wait is at least 13000 ms. The argument should be
    // the encoded number without its prefixes, as TrunkDial passes it.
    n.TimeOut = DialTimeOut(LineFlags(blk, n.Node), encoded) + 1000;
}

}  // namespace

// Estimates in milliseconds how long sending the number takes. Lines without flag 0x20, and empty
// numbers, get the fixed 12000.
int32_t DialTimeOut(int32_t lineFlags, std::string_view encoded) {
    if ((lineFlags & 0x20) == 0 || encoded.empty()) return 12000;
    int32_t t = 2000;
    bool fast = false;
    for (char ch : encoded) {
        uint8_t b = static_cast<uint8_t>(ch);
        // A digit costs 4000 ms, or 400 after the byte 2A and until 23; 80 to 8F add their low
        // digit in seconds. Four plain digits give 2000 + 4 * 4000 = 18000. With 2A in front they
        // give 3600, which the last line raises to 12000.
        if (b < 16) t += fast ? 400 : 4000;
        else if (b == 0x23) fast = false;
        else if (b == 0x2A) fast = true;
        else if (b >= 0x80 && b <= 0x8F) t += (b - 0x80) * 1000;
    }
    return t < 12000 ? 12000 : t;
}

// --- Shared building blocks ---------------------------------------------------------------------

bool TDefaultHandler::SeizeOrHold(TBLK&, NodeRec& n, int32_t deferTime) {
    // True tells the caller that the request is dealt with, either deferred or turned into a
    // seizure that takes the incoming call. False means nothing was sent and the caller must
    // decide from IntState.
    if (DeferWhileWaiting(n, 0x01, deferTime)) return true;
    if (n.IntState != insCall) return false;
    SendToBlk(CmdSeizure(n.Node));
    n.TimeOut = 4000;
    BlkTraceFormat("Send CMSEIZURE (ChanOn) [Node=%d, NewIntState=\"%s\", OldIntState=\"%s\", TimeOut=%d (ms)]",
                      n.Node, "insWHold", "insCall", n.TimeOut);
    n.IntState = insWHold;
    return true;
}

// The state is complete before ProcessQueue runs, so queued commands meet a held line rather than
// one still waiting. The event comes last, after whatever the queue has done.
void TDefaultHandler::HoldTransition(TBLK& blk, NodeRec& n) {
    n.TimeOut = -1;
    n.State = nsHold;
    n.IntState = insHold;
    n.PeerNode = -1;
    ProcessQueue(blk, n);
    blk.EvState.Fire(n.Node, 1);
}

// As in HoldTransition, the fields are set before the queue runs and before the event fires, so
// whoever handles EvCall finds CallId and the new state in place.
void TDefaultHandler::IncomingCall(TBLK& blk, NodeRec& n, int32_t callId) {
    n.TimeOut = -1;
    n.CallId = callId;
    n.State = nsIncoming;
    n.IntState = insCall;
    ProcessQueue(blk, n);
    blk.EvCall.Fire(n.Node, callId, 0);
}

// A call that arrives during a reset is answered with another release. A repeated call message in
// insCall is ignored, so EvCall does not fire twice for it.
void TDefaultHandler::CallUnlessReset(TBLK& blk, NodeRec& n, int32_t callId) {
    if (n.IntState == insReset) ChanOff(blk, n);
    else if (n.IntState != insCall) IncomingCall(blk, n, callId);
}

void TDefaultHandler::DeferDial(TBLK&, NodeRec& n, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    // The number is queued as text, not yet encoded, and goes last, after the two fixed-size
    // integers. Whatever unpacks code 0x06 depends on this order.
    std::string p = Packet(0x06, n.Node);
    WireWriter(p).i32(aonIndex).i32(callCategory).bytes(number);
    QueueAdd(n.CmdQueue, p, 3000);
}

bool TDefaultHandler::DeferOrResetDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                       int32_t callCategory, bool dropPhrase) {
    // False means the line is idle and the caller may dial now. True means stop: a waiting line
    // has the dial queued, and a line in another state is put into reset.
    if (Waiting(n)) {
        DeferDial(blk, n, number, aonIndex, callCategory);
        return true;
    }
    if (n.IntState == insIdle) return false;
    // On this path the number is not queued. The line asks for its status and stays in insReset
    // for up to 5000 ms.
    SendToBlk(CmdGetNodeStatus(n.Node));
    n.IntState = insReset;
    if (dropPhrase) n.PendingPhrase.clear();
    n.TimeOut = 5000;
    return true;
}

void TDefaultHandler::TrunkDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    if (DeferOrResetDial(blk, n, number, aonIndex, callCategory, true)) return;
    n.AONIndex = aonIndex;
    n.CallCategory = callCategory;
    const std::string encoded = EncodeDialString(number);
    // Storing must come before SeizeToDial, which sends the seizure. The packet holds the AON
    // prefix, the category and then the digits.
    SendToBlk(CmdStoreNumber(n.Node, AonPrefix(aonIndex, blk.SystemParams().AonIndexEscaped()) +
                                       CategoryPrefix(callCategory) + encoded));
    n.DialRest.clear();
    SeizeToDial(blk, n, encoded);
}

void TDefaultHandler::Repeat(TBLK&, NodeRec& n) {
    if (DeferWhileWaiting(n, 0x05, -1)) return;
    // Just a line in insFree can repeat at once. Any other state leads to a status request and a
    // 5000 ms wait, and the repeat itself is not kept.
    if (n.IntState != insFree) {
        SendToBlk(CmdGetNodeStatus(n.Node));
        n.IntState = insWStatus;
        n.TimeOut = 5000;
        return;
    }
    SendToBlk(CmdRepeatCall(n.Node));
    n.TimeOut = -1;
}

void TDefaultHandler::TrunkFree(TBLK& blk, NodeRec& n) {
    // A line already free or in error is left alone, so a second free message has no effect.
    if (n.IntState == insError || n.IntState == insFree) return;
    if (n.State == nsDialling && (LineFlags(blk, n.Node) & 0x01)) SendToBlk(CmdRepeatCall(n.Node));
    // The qualified name matters: the trunk classes' OnFree calls TrunkFree, so a virtual call
    // here would recurse without end.
    TDefaultHandler::OnFree(blk, n);
}

void TDefaultHandler::RepeatDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                 int32_t callCategory) {
    // The number matters just when the dial is deferred. Otherwise CmdRepeatCall carries the node
    // alone, and the line enters insDial whatever state it was in, with no time limit.
    if (Waiting(n)) {
        DeferDial(blk, n, number, aonIndex, callCategory);
        return;
    }
    n.AONIndex = aonIndex;
    n.CallCategory = callCategory;
    SendToBlk(CmdRepeatCall(n.Node));
    n.IntState = insDial;
    n.State = nsDialling;
    blk.EvState.Fire(n.Node, 6);
    n.TimeOut = -1;
}

// --- Telephone sets -------------------------------------------------------------------------------

void TPAHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    // Waits for readiness and for reset may run out on a set without any change of state.
    if (n.IntState == insWReady || n.IntState == insReset) return;
    TDefaultHandler::OnTimeOut(blk, n);
}

void TPAHandler::OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) {
    if (n.IntState == insError) return;
    n.Digits.assign(digits);
    // A set dials by tone: every code is a DTMF digit.
    for (char& c : n.Digits) {
        uint8_t b = static_cast<uint8_t>(c);
        // Both zero codes are rewritten in Digits itself, so EvNumber reports 10 and 26 as well.
        // Both then fire EvDtmf with 10, since 26 - 16 = 10.
        if (b == 0 || b == 16) {
            b = b == 0 ? 10 : 26;
            c = static_cast<char>(b);
        }
        if (b < 16) blk.EvDtmf.Fire(n.Node, b);
        else if (b < 32) blk.EvDtmf.Fire(n.Node, static_cast<uint8_t>(b - 16));
        else blk.EvDigit.Fire(n.Node, b);
    }
    // Comes after the single-digit events and carries the raw codes, not text.
    blk.EvNumber.Fire(n.Node, n.Digits);
}

void TPAHandler::OnOnline(TBLK& blk, NodeRec& n) {
    switch (n.IntState) {
        // An idle set that goes online is treated as a call from it, with call id 0. The waiting
        // states below become a hold, and an established hold or connection is left as it is.
        case insIdle: OnCall(blk, n, 0); break;
        case insCall:
        case insDial:
        case insWHold:
        case insWStatus: HoldTransition(blk, n); break;
        default: break;
    }
}

void TPAHandler::OnCall(TBLK& blk, NodeRec& n, int32_t callId) {
    // Unlike CallUnlessReset, a second call message in insCall is accepted and fires EvCall again.
    // Dialling, held and connected sets ignore it.
    switch (n.IntState) {
        case insIdle:
        case insCall:
        case insWHold:
        case insReset:
        case insError:
        case insWStatus: IncomingCall(blk, n, callId); break;
        default: break;
    }
}

void TPAHandler::ChanOn(TBLK& blk, NodeRec& n) {
    if (SeizeOrHold(blk, n, 2000)) return;
    switch (n.IntState) {
        // An idle set goes straight to dialling, with no time limit. Event 6 is the one RepeatDial
        // also fires on entering nsDialling.
        case insIdle:
            SendToBlk(CmdSeizure(n.Node));
            n.IntState = insDial;
            n.State = nsDialling;
            blk.EvState.Fire(n.Node, 6);
            n.TimeOut = -1;
            break;
        case insDial:
        case insWHold: IgnoreLine("TPAHandler", n); break;
        default:
            // The pending phrase is dropped before the hold is requested, so none remains recorded
            // for a line about to be held.
            n.PendingPhrase.clear();
            HoldLine(n);
            break;
    }
}

void TPAHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                            int32_t callCategory) {
    // The number is stored first; ChanOn then picks the step that fits the set's state. If ChanOn
    // defers itself, the number has already gone out.
    SendToBlk(CmdStoreNumber(n.Node, AonPrefix(aonIndex, blk.SystemParams().AonIndexEscaped()) +
                                       CategoryPrefix(callCategory) + EncodeDialString(TrimText(number))));
    ChanOn(blk, n);
}

// --- Outgoing trunks ------------------------------------------------------------------------------

void TSLMoutHandler::OnOnline(TBLK& blk, NodeRec& n) {
    // Just a line waiting for hold or for its status becomes held. While dialling, an online
    // message changes nothing.
    if (n.IntState != insWHold && n.IntState != insWStatus) return;
    n.PendingPhrase.clear();
    HoldTransition(blk, n);
}

void TSLMoutHandler::OnFree(TBLK& blk, NodeRec& n) { TrunkFree(blk, n); }

// An outgoing trunk has no call to accept, so the request is traced and the state stays as it was.
void TSLMoutHandler::ChanOn(TBLK&, NodeRec& n) { IgnoreLine("TSLMOutHandler", n); }

void TSLMoutHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    TrunkDial(blk, n, number, aonIndex, callCategory);
}

void TSLMoutHandler::RepeatCall(TBLK& blk, NodeRec& n) { Repeat(blk, n); }

// --- Two-way trunks -------------------------------------------------------------------------------

void TSLMInOutHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    if (n.IntState == insWHold) {
        // Without an incoming call, a hold that never gets confirmed counts as reached. Unlike
        // HoldTransition, this leaves State and PeerNode alone and fires no event.
        if (n.CallDir != cdIncoming) {
            n.IntState = insHold;
            n.TimeOut = -1;
            ProcessQueue(blk, n);
        } else {
            // An earlier ErrorCode takes precedence; 3 is the fallback.
            SoftLineError(blk, n, n.ErrorCode != 0 ? n.ErrorCode : 3, "insWHold");
        }
        return;
    }
    // Ends the wait and runs the queue, but IntState stays insReset. Outgoing lines go on to the
    // default handling.
    if (n.IntState == insReset && n.CallDir != cdOutgoing) {
        n.TimeOut = -1;
        ProcessQueue(blk, n);
        return;
    }
    TDefaultHandler::OnTimeOut(blk, n);
}

void TSLMInOutHandler::OnOnline(TBLK& blk, NodeRec& n) {
    const uint8_t s = n.IntState;
    // insCall counts for incoming lines alone. A line without a direction ignores the message.
    const bool out = n.CallDir == cdOutgoing && (s == insWHold || s == insWStatus);
    const bool in = n.CallDir == cdIncoming && (s == insCall || s == insWHold || s == insWStatus);
    if (!out && !in) return;
    n.PendingPhrase.clear();
    HoldTransition(blk, n);
}

void TSLMInOutHandler::OnCall(TBLK& blk, NodeRec& n, int32_t callId) {
    BlkTraceFormat("BLK CALL MSG [Node=%d,  IntState=\"%d\"]", n.Node, n.IntState);
    if (n.IntState == insReset) {
        ChanOff(blk, n);
    } else if (n.IntState != insCall) {
        // OnOnline, OnTimeOut and ChanOn all decide by CallDir, so it must be set before
        // IncomingCall runs the queue and fires the event.
        n.CallDir = cdIncoming;
        IncomingCall(blk, n, callId);
    }
}

void TSLMInOutHandler::OnFree(TBLK& blk, NodeRec& n) { TrunkFree(blk, n); }

void TSLMInOutHandler::ChanOn(TBLK& blk, NodeRec& n) {
    if (SeizeOrHold(blk, n, 3000)) return;
    // An idle trunk is not seized here. SeizeOrHold has already handled a waiting line and one in
    // insCall, so what remains is ignored for outgoing use or put on hold.
    if (n.IntState == insIdle) return;
    if (n.CallDir != cdIncoming) {
        IgnoreLine("TSLInOutHandler", n, " (for out)");
        return;
    }
    HoldLine(n);
}

void TSLMInOutHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                  int32_t callCategory) {
    TrunkDial(blk, n, number, aonIndex, callCategory);
}

void TSLMInOutHandler::RepeatCall(TBLK& blk, NodeRec& n) { Repeat(blk, n); }

// --- Incoming trunks ------------------------------------------------------------------------------

void TSLinHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    if (n.IntState == insWReady || n.IntState == insDial) return;
    TDefaultHandler::OnTimeOut(blk, n);
}

void TSLinHandler::OnOnline(TBLK& blk, NodeRec& n) {
    switch (n.IntState) {
        case insCall:
        case insWHold:
        case insWStatus: HoldTransition(blk, n); break;
        // Going online during a reset is handled as the line's release, not as a hold.
        case insReset: OnOffLine(blk, n); break;
        default: break;
    }
}

void TSLinHandler::OnCall(TBLK& blk, NodeRec& n, int32_t callId) { CallUnlessReset(blk, n, callId); }

void TSLinHandler::ChanOn(TBLK& blk, NodeRec& n) {
    // An incoming trunk in any other state gets the hold command, idle included, where the two-way
    // trunk does nothing.
    if (SeizeOrHold(blk, n, 3000)) return;
    HoldLine(n);
}

// --- Subscriber lines -----------------------------------------------------------------------------

void TALInOutHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    // The subscriber's exchange never asks for the number: the wait itself is the readiness.
    if (n.IntState == insWReady) TDefaultHandler::OnReadyForNum(blk, n);
    else TDefaultHandler::OnTimeOut(blk, n);
}

void TALInOutHandler::OnOnline(TBLK& blk, NodeRec& n) {
    switch (n.IntState) {
        case insCall:
        case insWHold:
        case insWStatus: HoldTransition(blk, n); break;
        case insWReady:
        case insDial:
            // Set for both cases, so that OnAnswer starts from insDial even if the answer came
            // before the readiness wait ended.
            n.IntState = insDial;
            OnAnswer(blk, n);  // the subscriber answered
            break;
        default: break;
    }
}

void TALInOutHandler::OnOffLine(TBLK& blk, NodeRec& n) {
    n.DtmfTimeOut = -1;
    // During dialling, going offline means the line is ready for the number, not that the call
    // ended.
    if (n.IntState == insDial) TDefaultHandler::OnReadyForNum(blk, n);
    else TDefaultHandler::OnOffLine(blk, n);
}

void TALInOutHandler::OnCall(TBLK& blk, NodeRec& n, int32_t callId) { CallUnlessReset(blk, n, callId); }

void TALInOutHandler::OnBusy(TBLK& blk, NodeRec& n, int32_t cause) {
    // The hardware is told to disconnect before the default busy handling runs.
    SendToBlk(CmdDisconnect(n.Node));
    TDefaultHandler::OnBusy(blk, n, cause);
}

void TALInOutHandler::ChanOn(TBLK& blk, NodeRec& n) {
    if (SeizeOrHold(blk, n, 3000)) return;
    // A hold sent now would interrupt a number being dialled, so insDial is left alone along with
    // insIdle.
    if (n.IntState == insIdle || n.IntState == insDial) return;
    n.TimeOut = 4000;
    BlkTraceFormat("Send CMHOLD (ChanOn) [Node=%d, NewIntState=%d, OldIntState=%d, TimeOut=%d (ms)]", n.Node,
                      insWHold, n.IntState, n.TimeOut);
    SendToBlk(CmdHold(n.Node));
    n.IntState = insWHold;
}

void TALInOutHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                 int32_t callCategory) {
    // Checked here first with dropPhrase false, so a reset caused by dialling keeps the pending
    // phrase. TrunkDial would clear it. Once this returns false the line is idle, and TrunkDial's
    // own check lets it through.
    if (DeferOrResetDial(blk, n, number, aonIndex, callCategory, false)) return;
    TrunkDial(blk, n, number, aonIndex, callCategory);
    // Replaces the longer wait set by SeizeToDial. When these 5000 ms run out, OnTimeOut takes
    // that as readiness for the number.
    n.TimeOut = 5000;
    n.IntState = insWReady;
}

// --- ADASE digital lines --------------------------------------------------------------------------

void TAdaseDInOutHandler::OnOnline(TBLK& blk, NodeRec& n) {
    if (n.IntState == insWReady || n.IntState == insDial) {
        if (AdaseVariantB(blk, n.Node)) OnAnswer(blk, n);
        else OnFree(blk, n);
        return;
    }
    TALInOutHandler::OnOnline(blk, n);
}

void TAdaseDInOutHandler::OnOffLine(TBLK& blk, NodeRec& n) {
    // With the flag set, the line is seized again and keeps its dialling state. Otherwise the
    // subscriber-line handling takes over.
    if (n.IntState == insDial && AdaseVariantB(blk, n.Node)) {
        SendToBlk(CmdSeizure(n.Node));
        return;
    }
    TALInOutHandler::OnOffLine(blk, n);
}

void TAdaseDInOutHandler::ChanOn(TBLK& blk, NodeRec& n) {
    if (AdaseVariantB(blk, n.Node)) TALInOutHandler::ChanOn(blk, n);
}

void TAdaseDInOutHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                     int32_t callCategory) {
    // The stored number is not sent from here; see RepeatDial.
    RepeatDial(blk, n, number, aonIndex, callCategory);
}

// --- Long-distance lines --------------------------------------------------------------------------

// A long-distance line is reset to hold; its direction and waiting partner stay as they were.
void TMGLHandler::ChanReset(TBLK& blk, NodeRec& n) { ResetLine(blk, n, nsHold); }

void TMGLHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    switch (n.IntState) {
        case insCall: OnOffLine(blk, n); break;
        case insWReady:
        case insDial: break;
        // No confirmation within the wait counts as one: OnOnline moves insWHold to insHold.
        case insWHold: OnOnline(blk, n); break;
        case insReset:
            // ChanOff clears ErrorCode, so a plain release that times out ends as offline. A code
            // set since then turns the time-out into an error.
            if (n.ErrorCode != 0) SoftLineError(blk, n, n.ErrorCode, "insReset");
            else OnOffLine(blk, n);
            break;
        default: TDefaultHandler::OnTimeOut(blk, n); break;
    }
}

void TMGLHandler::OnOnline(TBLK& blk, NodeRec& n) {
    // Saved first, because the direction is cleared for every online message, yet the insWStatus
    // case still needs it.
    const uint8_t dir = n.CallDir;
    n.CallDir = cdNone;
    switch (n.IntState) {
        case insIdle:
        case insReset: OnOffLine(blk, n); break;
        case insDial: OnAnswer(blk, n); break;
        case insConference:
        case insConnected: break;
        case insWStatus:
            if (dir != 1) {
                n.TimeOut = -1;
                n.IntState = insIdle;
                n.State = nsIdle;
                ProcessQueue(blk, n);
            } else {
                // insWHold has no case of its own, so the second pass ends in HoldTransition and
                // the recursion goes one level deep.
                n.IntState = insWHold;
                OnOnline(blk, n);
            }
            break;
        default: HoldTransition(blk, n); break;
    }
}

void TMGLHandler::OnCall(TBLK& blk, NodeRec& n, int32_t callId) {
    // Other states accept the call, so a repeated message in insCall fires EvCall again.
    if (n.IntState == insHold || n.IntState == insConnected) return;
    n.CallDir = cdIncoming;
    IncomingCall(blk, n, callId);
}

// These empty overrides keep the default handling from running; removing one would bring it back
// for long-distance lines.
void TMGLHandler::OnFree(TBLK&, NodeRec&) {}
void TMGLHandler::OnBusy(TBLK&, NodeRec&, int32_t) {}
void TMGLHandler::OnReadyForNum(TBLK&, NodeRec&) {}

void TMGLHandler::ChanOff(TBLK& blk, NodeRec& n) {
    if (DeferWhileWaiting(n, 0x03, 100)) return;
    if (n.PendingPhrase.empty()) {
        // The state is changed first and the error code cleared, so that OnTimeOut treats the end
        // of the 5000 ms as a normal release.
        n.IntState = insReset;
        SendToBlk(CmdDisconnect(n.Node));
        n.ErrorCode = 0;
        n.TimeOut = 5000;
        return;
    }
    // The phrase is stopped first; the release follows once the line is held.
    ConnectPhrase(blk, n, {}, 0);
    // Queued under 0x03, the code this method also passes when it defers itself.
    QueueAdd(n.CmdQueue, Packet(0x03, n.Node), 100);
}

void TMGLHandler::ChanOn(TBLK&, NodeRec& n) {
    if (DeferWhileWaiting(n, 0x01, 2000)) return;
    // Asks for the status instead of sending a hold. Either an online message or the end of the
    // 4000 ms then makes the line held.
    SendToBlk(CmdGetNodeStatus(n.Node));
    n.IntState = insWHold;
    n.TimeOut = 4000;
}

void TMGLHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                             int32_t callCategory) {
    RepeatDial(blk, n, number, aonIndex, callCategory);
}

// The empty number does no harm, because RepeatDial sends just the node. The stored index and
// category are passed so that they survive.
void TMGLHandler::RepeatCall(TBLK& blk, NodeRec& n) { DialNumber(blk, n, {}, n.AONIndex, n.CallCategory); }

// --- Operator headsets ----------------------------------------------------------------------------

void TGarnHandler::ChanReset(TBLK& blk, NodeRec& n) {
    // The default reset must come first, because the two lines after it replace the state it
    // leaves. A headset rests in hold, not idle.
    TDefaultHandler::ChanReset(blk, n);
    n.IntState = insHold;
    n.State = nsHold;
}

void TGarnHandler::OnTimeOut(TBLK& blk, NodeRec& n) {
    if (n.IntState == insWHold) {
        n.IntState = insHold;
        n.TimeOut = -1;
        ProcessQueue(blk, n);
    } else if (n.IntState == insConference) {
        TDefaultHandler::OnTimeOut(blk, n);
    } else {
        n.TimeOut = -1;
        // With commands waiting, the queue decides what happens next; ChanHold is called just when
        // there are none.
        if (n.CmdQueue.empty()) ChanHold(blk, n);
        ProcessQueue(blk, n);
    }
}

void TGarnHandler::OnOnline(TBLK& blk, NodeRec& n) {
    // A headset in insWConnect must keep that state, or the connection being set up would be lost
    // to a hold.
    if (n.IntState == insHold || n.IntState == insConference || n.IntState == insWConnect) return;
    n.IntState = insHold;
    n.State = nsHold;
    n.TimeOut = -1;
    ProcessQueue(blk, n);
    blk.EvState.Fire(n.Node, 1);
}

void TGarnHandler::OnBusy(TBLK&, NodeRec&, int32_t) {}

void TGarnHandler::ChanOff(TBLK& blk, NodeRec& n) {
    // Set before the default release so that it sees a held line, and again after it, since the
    // headset must end in hold whatever the default left.
    n.IntState = insHold;
    TDefaultHandler::ChanOff(blk, n);
    n.IntState = insHold;
    n.State = nsHold;
    n.TimeOut = -1;
    ProcessQueue(blk, n);
}

void TGarnHandler::ChanOn(TBLK& blk, NodeRec& n) {
    if (DeferWhileWaiting(n, 0x01, 2000)) return;
    if (n.IntState == insIdle) {
        SendToBlk(CmdSeizure(n.Node));
        n.IntState = insWHold;
        // The idle headset is reported as released while its seizure is pending. With no time
        // limit, it waits in insWHold for OnOnline. The other branch gives up after 4000 ms, and
        // OnTimeOut then counts the line as held.
        n.State = nsReleased;
        blk.EvFree.Fire(n.Node);
        n.TimeOut = -1;
    } else {
        SendToBlk(CmdHold(n.Node));
        n.IntState = insWHold;
        n.TimeOut = 4000;
    }
}

// --- Multimedia lines -----------------------------------------------------------------------------

void TMMediaHandler::OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) {
    std::string text;
    text.reserve(digits.size() * 2);
    for (char c : digits) {
        uint8_t b = static_cast<uint8_t>(c);
        // Codes below 16 give one hex digit and the rest two, so 05 reads "5" and 1A reads "1A".
        if (b >= 16) text.push_back(HexDigit(b >> 4));
        text.push_back(HexDigit(b));
    }
    blk.EvNumber.Fire(n.Node, text);
}

void TMMediaHandler::OnModemOperation(TBLK& blk, NodeRec& n, int32_t length, std::string_view data,
                                      uint8_t operation) {
    blk.EvModemOp.Fire(n.Node, operation, length, data);
}

void TMMediaHandler::ModemOperation(TBLK&, NodeRec& n, uint8_t operation, int32_t length, std::string_view data) {
    // Never more than the caller handed over.
    size_t count = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), data.size());
    // A negative length sends the operation without data; a length of 10 with 4 bytes of data
    // sends 4.
    SendToBlk(CmdModemOperation(n.Node, operation, data.substr(0, count)));
}

void TMMediaHandler::DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                                int32_t callCategory) {
    if (DeferOrResetDial(blk, n, number, aonIndex, callCategory, false)) return;
    // Takes 0-9 and A-F alone, with no escapes or pauses as in EncodeDialString. The index and
    // category serve just a deferred dial, and no prefix is sent.
    for (char c : number) {
        if (c >= '0' && c <= '9') n.DialRest.push_back(static_cast<char>(c - '0'));
        else if (c >= 'A' && c <= 'F') n.DialRest.push_back(static_cast<char>(c - 'A' + 10));
    }
    SendToBlk(CmdStoreNumber(n.Node, n.DialRest));
    SeizeToDial(blk, n, n.DialRest);
}

void TMMediaHandler::ConnMatr(TBLK& blk, NodeRec& a, int32_t nodeTo) {
    NodeRec* b = blk.NodeAt(nodeTo);
    if (!b) return;
    // A waiting line keeps the request in its queue for 5000 ms, unless its present wait may be
    // interrupted.
    if (Waiting(a) && !MayInterrupt(a)) {
        QueueAdd(a.CmdQueue, ConnectPacket(a.Node, nodeTo, 0x00), 5000);
        return;
    }
    uint8_t s = a.IntState;
    // Changes just the local copy: a busy SLM line may be connected like an answered one, while
    // its real state stays.
    if (s == insBusy && IsSLMLine(blk, a.Node)) s = insAnswered;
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
    // Must come before the changes below, or a would be left waiting for a partner that is not
    // there.
    if (b->IntState == insIdle) return;
    a.IntState = insWConnect;
    a.TimeOut = 5000;
    a.WaitNode = nodeTo;
    b->WaitNode = a.Node;
    // While b waits for something else, the request is handed on with b first. Line a stays in
    // insWConnect, and the two WaitNode links still name each other.
    if (Waiting(*b) && b->IntState != insWConnect) {
        blk.ConnMatr(nodeTo, a.Node);
        return;
    }
    // Both lines are ready, so the links are cleared and both wait up to 5000 ms for the
    // connection. The command names b first, then a.
    a.WaitNode = -1;
    b->WaitNode = -1;
    b->IntState = insWConnect;
    b->TimeOut = 5000;
    SendToBlk(CmdConnect(nodeTo, a.Node));
}

}  // namespace varn
