// Channel events to scenario sessions: each handler finds the channel session of the node, builds
// the event's record and hands it to the owning scenario session (or its cache); events for nodes
// that no session owns free the node when this service holds it for nobody.
#include <cstdio>

#include "blk/blk.h"
#include "blk/hardware_packets.h"
#include "engine/chans_sessions.h"
#include "engine/event_records.h"
#include "log/caught_failure.h"
#include "log/service_log.h"
#include "platform/cp1251.h"
#include "sdk/varn_messages.h"
#include "services/system_timers.h"

namespace varn {

namespace {
// Each line goes to DeliverOrCache along with its event, for the case where the cache is full. The
// two placeholders stand for the session id and then the node, so a new line must keep both, in
// that order.
constexpr const char* kOverflowOnCall = "SYSTEM: ONCALL - \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnAon = "SYSTEM: ONAON \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnDtmf = "SYSTEM: ONDTMF \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnDigit = "SYSTEM: ONDIGIT \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowBusy = "SYSTEM: BUSY \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnError = "SYSTEM: ONERROR \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnFree = "SYSTEM: ONFREE \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnAnswer = "SYSTEM: ONANSWER \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnBridged = "SYSTEM: ONBRIDGED \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnVoice = "SYSTEM: ONVOICE \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnModemOp = "SYSTEM: ONMODEMOP \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnExtVoice = "SYSTEM: ONEXTVOICE \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnNoTran = "SYSTEM: ONNOTRAN \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnHold = "SYSTEM: ONHOLD \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnOffline = "SYSTEM: ONOFFLINE \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnDialing = "SYSTEM: ONDIALING \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnNumber = "SYSTEM: ONNUMBER \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";
constexpr const char* kOverflowOnConnected = "SYSTEM: ONCONNECTED \"Overflow RCASH\" -> [SES_id=%d, Node=%d]";

// The session that owns the node's events, or none.
tChanSession* Owned(tChanSession* s) { return s && s->SessionID != 0 ? s : nullptr; }
// A DTMF key's code as its character: the codes decode the way the received numbers do.
char DtmfDigit(uint8_t code) {
    // DecodeDigits works on strings, so the code travels as a string of one character. If nothing
    // comes back, the raw code serves as the character, and the caller still gets a digit.
    const std::string text = DecodeDigits(std::string(1, static_cast<char>(code)));
    return text.empty() ? static_cast<char>(code) : text[0];
}
}  // namespace

// Both conditions matter: a node that is not ours must not be freed from here, and a permanently
// held one stays taken even while no session owns it.
void tChansSessions::StrayNodeRelease(int32_t node) {
    if (blk_.IsNodeMine(node) && !IsPermanentlyHeld(node)) FreeNode(node);
}

// Shared path for events whose record is the node, one value and the CommandsPending result.
// Without an owning session no record is built and the node goes to StrayNodeRelease instead.
void tChansSessions::NodeEvent(int32_t node, uint32_t code, int32_t value, const char* overflowLine) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    const std::string record = records::Node(node, value, CommandsPending(node));
    DeliverOrCache(*s, node, code, record, overflowLine);
}

void tChansSessions::OnCall(int32_t node, int32_t callAttribute) {
    tChanSession* session = GetSession(node);
    // Logged only when the node has no channel session at all. A session whose SessionID is 0 ends
    // quietly at the check below.
    if (!session) ServiceLog(MakeLogLine(NodeTag(node), "Call"));
    tChanSession* s = Owned(session);
    if (!s) return;
    std::string digits;
    std::string secondNumber;
    // The numbers come from the node's own record. If there is none, both stay empty and the call
    // is still delivered.
    if (NodeRec* n = blk_.NodeAt(node)) {
        digits = n->Digits;
        secondNumber = n->AON;
    }
    const std::string record = records::IncomingCall(node, digits, secondNumber, callAttribute, s->Root);
    DeliverOrCache(*s, node, VARN_MSG_ONCALL, record, kOverflowOnCall);
}

void tChansSessions::OnAON(int32_t node, std::string_view aon) {
    tChanSession* session = GetSession(node);
    // The number is kept on the channel session even when no scenario owns it yet, so this comes
    // before the ownership check. OnOffline clears it again.
    if (session) session->AON.assign(aon);
    tChanSession* s = Owned(session);
    if (!s) return;
    DeliverOrCache(*s, node, VARN_MSG_ONAON, records::Aon(node, aon), kOverflowOnAon);
}

void tChansSessions::OnDtmf(int32_t node, char digit) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return;
    if (s->Digits.size() < tChanSession::kDigitsLimit) s->Digits.push_back(digit);  // still delivered below
    // Going through uint8_t keeps the code in 0 to 255 where char is signed: byte 0xE0 becomes
    // 224, not -32.
    const int32_t code = static_cast<uint8_t>(digit);
    // The last argument separates the two digit events that share this record layout: 1 here, 0 in
    // OnDigit.
    const std::string record = records::Digit(node, code, 1);
    if (s->CacheOn && s->Cache.size() <= kCacheBound) {  // not for a digit the full cache drops
        // The longest line is 78 characters: 53 of fixed text, two numbers of up to 11 characters
        // and a code of up to 3. The buffer has room to spare.
        char line[160];
        std::snprintf(line, sizeof line, "SYSTEM: CASHED DTMF DIGIT -> [SES_id=%d, Node=%d, Digit=%d]", s->SessionID,
                      node, code);
        ServiceLog(line);
    }
    DeliverOrCache(*s, node, VARN_MSG_ONDTMF, record, kOverflowOnDtmf);
}

void tChansSessions::OnDigit(int32_t node, int32_t value) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return;
    DeliverOrCache(*s, node, VARN_MSG_ONDIGIT, records::Digit(node, value, 0), kOverflowOnDigit);
}

void tChansSessions::OnBusy(int32_t node, int32_t value) { NodeEvent(node, VARN_MSG_BUSY, value, kOverflowBusy); }

void tChansSessions::OnError(int32_t node, int32_t errorCode) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    DeliverOrCache(*s, node, VARN_MSG_ONERROR, records::Value(node, errorCode), kOverflowOnError);
}

void tChansSessions::OnFree(int32_t node) { NodeEvent(node, VARN_MSG_ONFREE, 0, kOverflowOnFree); }

void tChansSessions::OnAnswer(int32_t node) { NodeEvent(node, VARN_MSG_ONANSWER, 0, kOverflowOnAnswer); }

void tChansSessions::OnBridged(int32_t node, int32_t value) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    DeliverOrCache(*s, node, VARN_MSG_ONBRIDGED, records::Value(node, value), kOverflowOnBridged);
}

void tChansSessions::OnVoice(int32_t node, int32_t mode, bool flag, std::string_view data) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    DeliverOrCache(*s, node, VARN_MSG_ONVOICE, records::Voice(node, mode, data, flag ? 1 : 0), kOverflowOnVoice);
}

void tChansSessions::OnModemOp(int32_t node, int32_t operation, int32_t length, std::string_view data) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    // The sign is tested before the cast, because a negative length would become a huge size_t and
    // min would then pick the whole buffer. With 4 bytes of data, length 10 gives 4, length 2
    // gives 2 and length -1 gives 0.
    const size_t n = length > 0 ? std::min<size_t>(static_cast<size_t>(length), data.size()) : 0;
    // The fixed 7 fills the place where OnExtVoice passes its code.
    DeliverOrCache(*s, node, VARN_MSG_ONMODEMOP, records::ExtData(node, 7, operation, 0, data.substr(0, n)),
                   kOverflowOnModemOp);
}

void tChansSessions::OnExtVoice(int32_t node, int32_t code, std::string_view list, int32_t byte6, int32_t byte5) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    // The record's type, value and second value are the code and the two bytes; the list its text.
    std::string text(list);
    // The terminator is made part of the text, so a list of 3 characters enters the record as 4
    // bytes.
    text.push_back('\0');
    DeliverOrCache(*s, node, VARN_MSG_ONEXTVOICE, records::ExtData(node, code, byte6, byte5, text),
                   kOverflowOnExtVoice);
}

void tChansSessions::OnNoTran(int32_t node) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    // There is nothing to report beyond the node, so the digit layout is reused with both other
    // fields zero.
    DeliverOrCache(*s, node, VARN_MSG_ONNOTRAN, records::Digit(node, 0, 0), kOverflowOnNoTran);
}

void tChansSessions::OnNumber(int32_t node, std::string_view number) {
    tChanSession* s = Owned(GetSession(node));
    if (!s) return StrayNodeRelease(node);
    DeliverOrCache(*s, node, VARN_MSG_ONNUMBER, records::Number(node, number), kOverflowOnNumber);
}

// Turns a node's state kind into at most one scenario event. Kinds that go through NodeEvent or
// OnOffline get their stray node handling there, so only the default branch has to do it itself.
void tChansSessions::OnNodeState(int32_t node, uint8_t stateKind) {
    switch (stateKind) {
    case 0:
        return OnOffline(node);
    case 1:
        return NodeEvent(node, VARN_MSG_ONHOLD, 0, kOverflowOnHold);
    case 2: {
        // -1 tells the scenario that no peer is known, which happens when the node has no record.
        int32_t peer = -1;
        if (NodeRec* n = blk_.NodeAt(node)) peer = n->PeerNode;
        return NodeEvent(node, VARN_MSG_ONCONNECTED, peer, kOverflowOnConnected);
    }
    case 3:
        // This event has its own message code but shares the overflow line of OnVoice.
        return NodeEvent(node, VARN_MSG_ONVOICESTATE, 0, kOverflowOnVoice);
    case 6:
        return NodeEvent(node, VARN_MSG_ONDIALING, 0, kOverflowOnDialing);
    case 10:
        // Kind 10 counts as a hold only if the node's record also shows state 10 now. If the
        // record is absent or has moved on, the case falls through and no event is sent.
        if (const NodeRec* n = blk_.NodeAt(node); n && n->State == 10)
            return NodeEvent(node, VARN_MSG_ONHOLD, 0, kOverflowOnHold);
        [[fallthrough]];
    default:  // no event; a node held for nobody is still let go
        if (!Owned(GetSession(node))) StrayNodeRelease(node);
        return;
    }
}

// Reports the line going offline and then decides whether the channel session lets go of its
// scenario and node. A session without an owner skips the report but can still be reset if it was
// waiting for an incoming node.
void tChansSessions::OnOffline(int32_t node) {
    tChanSession* s = GetSession(node);
    if (!s) return StrayNodeRelease(node);
    // Cleared first, whatever the outcome, so the next call on this node does not show the
    // previous caller's number.
    s->AON.clear();
    bool delivered = false;
    int32_t result = 0;
    if (s->SessionID != 0) {
        const std::string record = records::Node(node, 0, CommandsPending(node));
        // The scenario's answer arrives through result, which is looked at only when this returns
        // true. An event that was not delivered therefore cannot release the session.
        delivered = DeliverOrCache(*s, node, VARN_MSG_ONOFFLINE, record, kOverflowOnOffline, &result);
    }
    // A session waiting for an incoming node lets go without asking. Otherwise the scenario must
    // have answered with one of the two release codes; after any other answer the session keeps
    // its owner and state.
    if (s->State == cssWaitIncomingNode ||
        (delivered && (result == VARN_OFFLINE_RELEASE || result == static_cast<int32_t>(VARN_OFFLINE_RELEASE_ALT)))) {
        // Ownership is dropped before the node is freed, so events that follow for this node find
        // no owner. The cached events belonged to the old scenario and go with it.
        SetSessionID(node, *s, 0);
        s->DropCache();
        // A node still held by this service has to be freed first, so the session waits, with the
        // start time in FreeTick. If the node is already gone, the session is empty at once. State
        // and tick are set before FreeNode, so anything that call sets off sees the session
        // waiting.
        if (blk_.IsNodeMine(node)) {
            s->State = cssWaitFreeNode;
            s->FreeTick = Now();
            FreeNode(node);
        } else {
            s->State = cssEmpty;
        }
    }
}

void tChansSessions::OnConferenceInfo(int32_t conference, std::span<const int32_t> members, bool closed) {
    // The owners are read before the conference is removed, since a closing conference must still
    // be reported to them.
    const std::vector<int32_t> owners = conferences_->MembersOfConference(conference);
    if (closed) conferences_->RemoveConference(conference);
    if (!owners.empty()) {
        const std::string record = records::Conference(conference, closed, members);
        // Each owner is handed a pointer into the same record, which stays alive until the loop
        // ends.
        for (int32_t owner : owners) DeliverStraight(owner, VARN_MSG_CONFERENCE_INFO, record.data());
        return;
    }
    // With no owners, a closed conference needs nothing more. One that is still open would be left
    // running for nobody, so it is logged and destroyed.
    if (closed) return;
    ServiceLog(std::string("SYSTEM: Unknown owner for existing conference №"_cp1251) + std::to_string(conference));
    blk_.DestroyConference(conference);
}

// Called from the timers thread, and takes no TBLK lock of its own, unlike OnRecording. The owner
// given to the timer is the session id, so no node lookup is needed.
void tChansSessions::OnTimer(int32_t sessionID, uint32_t timerID, uint32_t fireCount) {
    try {
        const std::string record = records::Timer(timerID, fireCount);
        DeliverStraight(sessionID, VARN_MSG_TIMER, record.data());
    } catch (...) {
        // A failure raised by the library must not stop the timers thread.
        LogCaughtFailure("tChansSessions.OnTimer(Ses=" + std::to_string(sessionID) + ", TimerID=" +
                         std::to_string(timerID) + ")");
    }
}

void tChansSessions::OnRecording(int32_t kind, int32_t node, int32_t first, int32_t second) {
    // The order matches kinds 1 to 4, so kind 3 picks kCodes[2], the start of a played message. A
    // new kind needs an entry here and a wider range check below.
    static constexpr uint32_t kCodes[] = {VARN_MSG_RECORD_FILE_STARTED, VARN_MSG_RECORD_FILE_STOPPED,
                                          VARN_MSG_PLAY_MESSAGE_STARTED, VARN_MSG_PLAY_MESSAGE_STOPPED};
    if (kind < 1 || kind > 4) return;
    // The line events arrive with this mutex already held, but a recording notification does not,
    // so it is taken here. It stays held until the delivery below has finished.
    platform::ScopedLock g(blk_.Mutex());  // the node's channel session
    tChanSession* s = Owned(GetSession(node));
    if (!s) return;
    const std::string record = records::Recording(node, first, second);
    DeliverStraight(s->SessionID, kCodes[kind - 1], record.data());
}

// --- Event slots ------------------------------------------------------------------------------------

void tChansSessions::AttachBlkEvents() {
    // TBLK fires its events inside its lock.
    TBLK& b = blk_;
    // Events with several slots use slot 1 here, and DetachBlkEvents must clear the same number.
    // The handlers capture this, so they have to be detached before the table is destroyed.
    b.EvTakeResult.Set(1, [this](int32_t node, uint8_t mode, int32_t owner) VARN_REQUIRES(blk_.Mutex()) {
        NodeTaken(node, mode, owner);
    });
    // The third argument of the event is not used.
    b.EvCall.Set(1, [this](int32_t node, int32_t callId, int32_t) VARN_REQUIRES(blk_.Mutex()) {
        OnCall(node, callId);
    });
    b.EvLineError.Set(1, [this](int32_t node, int32_t code) VARN_REQUIRES(blk_.Mutex()) { OnError(node, code); });
    b.EvState.Set(1, [this](int32_t node, uint8_t state) VARN_REQUIRES(blk_.Mutex()) { OnNodeState(node, state); });
    b.EvDigit.Set(1, [this](int32_t node, uint8_t code) VARN_REQUIRES(blk_.Mutex()) { OnDigit(node, code); });
    // DTMF codes are turned into characters before delivery, while EvDigit above passes its code
    // on as a plain number.
    b.EvDtmf.Set(1, [this](int32_t node, uint8_t code) VARN_REQUIRES(blk_.Mutex()) { OnDtmf(node, DtmfDigit(code)); });
    b.EvAnswer.Set(1, [this](int32_t node) VARN_REQUIRES(blk_.Mutex()) { OnAnswer(node); });
    b.EvBusy.Set(1, [this](int32_t node, int32_t cause) VARN_REQUIRES(blk_.Mutex()) { OnBusy(node, cause); });
    b.EvFree.Set(1, [this](int32_t node) VARN_REQUIRES(blk_.Mutex()) { OnFree(node); });
    b.EvNoTransite.Set(1, [this](int32_t node) VARN_REQUIRES(blk_.Mutex()) { OnNoTran(node); });
    b.EvAON.Set(1, [this](int32_t node, std::string_view aon) VARN_REQUIRES(blk_.Mutex()) { OnAON(node, aon); });
    b.EvNumber.Set([this](int32_t node, std::string_view digits) VARN_REQUIRES(blk_.Mutex()) {
        OnNumber(node, digits);
    });
    // Blocking is treated as state kind 0, so it takes the OnOffline path and can release the
    // session.
    b.EvBlocking.Set([this](int32_t node) VARN_REQUIRES(blk_.Mutex()) { OnNodeState(node, 0); });
    b.EvVoice.Set([this](int32_t node, uint8_t mode, bool flag, std::string_view data) VARN_REQUIRES(blk_.Mutex()) {
        OnVoice(node, mode, flag, data);
    });
    b.EvModemOp.Set([this](int32_t node, uint8_t operation, int32_t length,
                           std::string_view data) VARN_REQUIRES(blk_.Mutex()) {
        OnModemOp(node, operation, length, data);
    });
    b.EvExtVoice.Set([this](int32_t node, uint8_t code, std::string_view list, uint8_t byte6,
                            uint8_t byte5) VARN_REQUIRES(blk_.Mutex()) {
        OnExtVoice(node, code, list, byte6, byte5);
    });
    b.EvConference.Set([this](int32_t conf, std::span<const int32_t> nodes, bool deleted) VARN_REQUIRES(blk_.Mutex()) {
        OnConferenceInfo(conf, nodes, deleted);
    });
    b.EvBridged.Set([this](int32_t node, int32_t nodeTo) VARN_REQUIRES(blk_.Mutex()) { OnBridged(node, nodeTo); });
    // Applies only if the table was given timers. TEngine sets a handler of its own after this
    // call, leading to the same OnTimer.
    if (systemTimers_)
        systemTimers_->SetOnTimer([this](int32_t owner, uint32_t id, uint32_t count) { OnTimer(owner, id, count); });
}

// Mirrors AttachBlkEvents one for one: whatever is set there must be cleared here, with the same
// slot number where there is one, or a handler would keep pointing at this table.
void tChansSessions::DetachBlkEvents() {
    TBLK& b = blk_;
    b.EvTakeResult.Clear(1);
    b.EvCall.Clear(1);
    b.EvLineError.Clear(1);
    b.EvState.Clear(1);
    b.EvDigit.Clear(1);
    b.EvDtmf.Clear(1);
    b.EvAnswer.Clear(1);
    b.EvBusy.Clear(1);
    b.EvFree.Clear(1);
    b.EvNoTransite.Clear(1);
    b.EvAON.Clear(1);
    b.EvNumber.Clear();
    b.EvBlocking.Clear();
    b.EvVoice.Clear();
    b.EvModemOp.Clear();
    b.EvExtVoice.Clear();
    b.EvConference.Clear();
    b.EvBridged.Clear();
    if (systemTimers_) systemTimers_->SetOnTimer(nullptr);
}

}  // namespace varn
