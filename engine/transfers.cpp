// Transfers and redirects on the engine's side: the internal redirect's target session, the
// redirect data between sessions, the offers of external redirects and the session messages
// exchanged with other services (server message 17), on the source side and on the target side.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/call_data.h"
#include "engine/chans_sessions.h"
#include "engine/variable_lines.h"
#include "log/service_log.h"
#include "mainthread/active_rmt_list.h"
#include "platform/date_time.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "sdk/varn_messages.h"
#include "sdk/varn_transfer.h"
#include "variables/variable_container.h"

namespace varn {

namespace {

// Where the fixed fields of a redirect record end and its variable text may begin. It serves as
// the smallest record OpenRedirectTarget accepts and as the text offset OpenTransferredSession
// writes.
constexpr size_t kRedirectFixed = VARN_REDIRECT_TEXT_OFFSET;
// CallsCount arrives in another service's text, so the loops over its calls are capped at the
// number of nodes; a huge count cannot keep them running under the lock.
constexpr int32_t kMaxTakenOverCalls = kNodeCount;

// A transfer runs offer, accept, call data, hand-over: the source offers, a target accepts, the
// source sends the call's variables, and the target answers with a hand-over that makes the source
// give up its nodes. A second hand-over, sent from the source when its session's transfer closes,
// makes the target open its session. Cancel goes to the candidates that were not chosen.
enum SessionMessageKind : int32_t { kOffer = 1, kCancel = 2, kAccept = 3, kCallData = 4, kHandOver = 5,
                                    kQuery = 6, kQueryAnswer = 7 };

// The payloads of the session messages of other services open with their length and a session;
// a query carries a value at 16.
constexpr size_t kPayloadSession = 4;
constexpr size_t kQueryValue = 16;

// The 8-byte payload of cancel, accept and hand over: length 8, a session.
std::string SessionPayload(int32_t session) {
    std::string p;
    // The length counts its own four bytes: 4 for the length and 4 for the session give 8.
    WireWriter(p).u32(8).i32(session);
    return p;
}

// A redirect record's variable text, within the record's bytes.
std::string_view RecordText(std::string_view rec) {
    WireReader r(rec);
    r.seek(offsetof(VarnRedirectRec, TextOffset));
    const uint32_t offset = r.u32(), length = r.u32();
    // The offset is checked first so that the subtraction cannot wrap, and offset plus length is
    // not computed because that sum could wrap. In a 100-byte record, offset 90 with length 20
    // fails, as 20 is more than the 10 bytes left, and the text counts as empty.
    if (!r.ok() || offset > rec.size() || length > rec.size() - offset) return {};
    return rec.substr(offset, length);
}

// CallName(1, ".Node") gives "Call1.Node"; calls are numbered from 0.
std::string CallName(int64_t n, std::string_view suffix) { return "Call" + std::to_string(n) + std::string(suffix); }

// The line state of a node counts as answered (Call0.Phase 8).
bool AnsweredState(uint8_t state) {
    return state == 9 || state == 10 || state == 11 || state == 13 || state == 14 || state == 15;
}

}  // namespace

// The header takes 13 bytes: the message number 17 in one byte, then the kind, a constant 1 and
// the receiving service in four each. Messages coming in are laid out differently; TransferCommand
// reads just a kind and a sender before the payload.
std::string tChansSessions::SessionMessage(int32_t kind, int32_t service, std::string_view payload) {
    std::string m;
    m.reserve(13 + payload.size());
    WireWriter(m).u8(17).i32(kind).i32(1).i32(service).bytes(payload);
    return m;
}

// Packs the request into one block with a 9-byte header, so that the work is done on the main
// thread and not in the caller. The block is a local string: addTask_ has to finish with its bytes
// before it returns. The result is 2 even when no addTask_ is set.
int32_t tChansSessions::PostRedirectTask(int32_t subKind, int32_t sessionID, std::string_view record) {
    std::string task;
    task.reserve(9 + record.size());
    WireWriter(task).u8(1).i32(subKind).i32(sessionID).bytes(record);
    if (addTask_) addTask_(task.data(), static_cast<uint32_t>(task.size()), 1);
    return 2;
}

// --- Main-thread tasks ------------------------------------------------------------------------------

void tChansSessions::AutoScenarioInRedir(int32_t subKind, int32_t sessionID, std::string_view record) {
    // Sub-kind 0 opens a target session, 1 asks another session for redirect data and 2 delivers
    // such data; other values are ignored. The record is copied into a string because both
    // handlers patch it before passing it on.
    switch (subKind) {
    case 0:
        OpenRedirectTarget(sessionID, std::string(record));
        return;
    case 1:
    case 2:
        RedirectData(sessionID, std::string(record), subKind == 1);
        return;
    default:
        return;
    }
}

// Opens the target scenario under a new session number, marks the source's channels with that
// number, holds back the source's events and then tells the target about the call. A failure
// before the marking gives the number back; a refusal after it also has to undo the marks and
// resume the events.
void tChansSessions::OpenRedirectTarget(int32_t sourceID, std::string record) {
    std::shared_ptr<TScenarioEntry> source = activeSessions_->GetSessionEntry(sourceID);
    // The size check comes before the fixed fields are read and patched; a shorter record is
    // dropped without a log line.
    if (!source || !source->autoOpenSessionEx || Terminating() || record.size() < kRedirectFixed) return;
    platform::ScopedLock g(blk_.Mutex());
    // A number that is not positive means no session can be opened: the entry stays null and the
    // error branch below ends the attempt.
    const int32_t newID = NewSessionID();
    std::string params;
    const int32_t scenario = I32At(record, offsetof(VarnRedirectRec, TargetScenario));
    std::shared_ptr<TScenarioEntry> entry = newID > 0 ? activeSessions_->OpenSession(newID, scenario, params) : nullptr;
    // A node line already among the scenario's parameters is removed first, so that the redirected
    // call's node is the one value the target finds.
    varlines::RemoveLines(params, "InCall.Node");
    // RemoveLines keeps a last line without a line break as it is. Without this step "A=1" and the
    // new line would run together as "A=1InCall.Node=5".
    if (!params.empty() && params.back() != '\n') params.append("\r\n");
    varlines::AddLine(params, "InCall.Node", std::to_string(I32At(record, offsetof(VarnRedirectRec, Node))));
    if (!entry || !entry->autoOpenSessionEx) {
        ServiceLog(Format("SYSTEM: ERROR autoOpenSessionEx [SRC_SSN_ID=%d, DEST_SSN_ID=%d, ERROR=\"%s\"]", sourceID,
                          newID, "Scenario Library not found"));
        ReleaseSessionID(newID);
        return;
    }
    // The source session is taken from the argument, whatever the record said, before the target
    // scenario sees the record.
    WireWriter(record).patch32(offsetof(VarnRedirectRec, SourceSession), sourceID);
    int32_t handle = 0, error = 0;
    const int32_t result = entry->autoOpenSessionEx(&handle, newID, entry->ScenarioName.c_str(), params.c_str(),
                                                    &tChansSessions::SysCall, record.data(), &error);
    if (result != 0) {
        ServiceLog(Format("SYSTEM: ERROR autoOpenSessionEx [SCN_NAME=%s, SRC_SSN_ID=%d, DEST_SSN_ID=%d, ERROR=0x%x]",
                          entry->ScenarioName.c_str(), sourceID, newID, static_cast<uint32_t>(error)));
        ReleaseSessionID(newID);
        return;
    }
    // Channels are marked once the target has opened, so a failed opening leaves them untouched.
    // Each channel is checked again for the source's number, because its node may have no channel
    // or one that belongs to another session.
    tSessionNodes nodes;
    NodesOfSession(sourceID, nodes);
    for (size_t i = 0; i < nodes.size(); ++i)
        if (tChanSession* s = GetSession(nodes[i]); s && s->SessionID == sourceID) s->TransferSessionID = newID;
    // The source's events wait from before the target hears of the call: its hand-over, made inside
    // the message or at once from another thread, resumes them.
    AddPendingRedirect(sourceID, newID);
    SuspendEvents(sourceID);
    error = 0;
    // Answers 0 and 2 mean the target takes the call. Starting from 0, a delivery that leaves the
    // answer untouched counts as acceptance too.
    int32_t answer = 0;
    DeliverStraight(newID, VARN_MSG_REDIRECTED_CALL_OPENED, record.data(), &error, &answer);
    if (answer != 0 && answer != 2) {
        ServiceLog(Format("SYSTEM: ERROR autoProcessMessage [SCN_NAME=%s, SRC_SSN_ID=%d, DEST_SSN_ID=%d, ERROR=0x%x]",
                          entry->ScenarioName.c_str(), sourceID, newID, static_cast<uint32_t>(error)));
        // The call stays the source's: its channels leave the refused target and hear again.
        NodesOfSession(sourceID, nodes);
        // The nodes are listed afresh because the message may have changed them. A mark is cleared
        // only where it still names this target, so a transfer started meanwhile to another
        // session keeps its own.
        for (size_t i = 0; i < nodes.size(); ++i)
            if (tChanSession* s = GetSession(nodes[i]); s && s->SessionID == sourceID && s->TransferSessionID == newID)
                s->TransferSessionID = 0;
        ReleaseSessionID(newID);
        ResumeEvents(sourceID);
    }
}

void tChansSessions::AddPendingRedirect(int32_t source, int32_t target) {
    std::lock_guard g(pendingRedirectsLock_);
    pendingRedirects_.emplace_back(source, target);
}

// Search and removal happen under one lock, so when two threads ask for the same single entry, one
// gets true and the other false. Source and target must both match.
bool tChansSessions::TakePendingRedirect(int32_t source, int32_t target) {
    std::lock_guard g(pendingRedirectsLock_);
    const auto it = std::find(pendingRedirects_.begin(), pendingRedirects_.end(), std::pair{source, target});
    if (it == pendingRedirects_.end()) return false;
    pendingRedirects_.erase(it);
    return true;
}

// Removes the session in either role: with the pairs (5,9), (9,12) and (3,4), dropping 9 leaves
// (3,4).
void tChansSessions::DropPendingRedirects(int32_t sessionID) {
    std::lock_guard g(pendingRedirectsLock_);
    std::erase_if(pendingRedirects_, [&](const auto& p) { return p.first == sessionID || p.second == sessionID; });
}

// The record names the session to reach, and on delivery it names the caller instead, so the
// receiver knows whom to answer. If caller 12 names session 7, the message goes to 7 and its
// record says 12.
void tChansSessions::RedirectData(int32_t caller, std::string record, bool wait) {
    const int32_t named = I32At(record, offsetof(VarnRedirectDataRec, SessionID));
    if (wait) {
        ServiceLog(Format("SYSTEM: onWaitRedirectData -> [SES_idSRC=%d,SES_idDST=%d]", named, caller));
    } else {
        ServiceLog(Format("SYSTEM: onRedirectData -> [SES_idSRC=%d,SES_idDST=%d,DatMSGCount=%d]", named, caller,
                          I32At(record, offsetof(VarnRedirectDataRec, MessageCount))));
    }
    int32_t target = named;
    WireWriter(record).patch32(offsetof(VarnRedirectDataRec, SessionID), caller);
    // This fallback is for questions; redirect data is sent to the named session without looking
    // it up first.
    if (wait && !activeSessions_->GetSessionEntry(target)) {
        // Nobody to ask: the caller gets its own question back.
        target = caller;
    }
    DeliverStraight(target, wait ? VARN_MSG_WAIT_REDIRECT_DATA : VARN_MSG_REDIRECT_DATA, record.data());
}

// --- External offer (the calling scenario's thread) -------------------------------------------------

std::string tChansSessions::OfferRecord(int32_t sessionID, std::string_view record) {
    const int32_t node = I32At(record, offsetof(VarnRedirectRec, Node));
    tVariableContainer vars;
    vars.SetText(RecordText(record));
    tNameValueText text(vars.GetVariable("InCall.Redirector.About"));
    // The offer carries -1 when the call has no node, 0 when the node has no record, and otherwise
    // the node's CallId.
    int32_t callAttribute = -1;
    {
        // The node record and the channel's strings are read under the lock and copied into local
        // values; the offer is put together after the lock is released.
        platform::ScopedLock g(blk_.Mutex());
        if (node >= 0) {
            const NodeRec* n = blk_.NodeAt(node);
            callAttribute = n ? n->CallId : 0;
        }
        if (const tChanSession* s = GetSession(node)) {
            text.Set("AON", s->AON);
            text.Set("InNumber", s->NumberIn);
        }
    }
    // Seconds since the call time, which is a day count: 0.00125 days times 86400 gives 108. It
    // stays 0 when the time is missing or is not a number to its last character.
    int32_t seconds = 0;
    const std::string callTime = vars.GetVariable("InCall.CallTime");
    if (!callTime.empty()) {
        char* end = nullptr;
        const double when = std::strtod(callTime.c_str(), &end);
        const double elapsed = (platform::OleDateNow() - when) * 86400;
        // The call time comes from the record: a value far off (or not finite) must not overflow the cast.
        if (end && *end == '\0' && std::isfinite(elapsed))
            seconds = static_cast<int32_t>(std::clamp(elapsed, -2147483648.0, 2147483647.0));
    }
    const std::string body = text.Text();
    std::string offer;
    constexpr uint32_t fixed = sizeof(VarnOfferRec);
    offer.reserve(fixed + body.size());
    // The first field holds the size of the fixed part, not of the whole offer. The same number is
    // written as the text offset, since the text follows at once; OnOffer finds the text by that
    // offset and the length before it.
    WireWriter(offer).u32(fixed).i32(sessionID).i32(I32At(record, offsetof(VarnRedirectRec, TargetScenario))).i32(node)
        .i32(callAttribute).i32(seconds).i32(-1).u32(static_cast<uint32_t>(body.size())).u32(fixed).bytes(body);
    return offer;
}

// Returns 2 with error 0 when at least one service was found, otherwise 1 with
// VARN_ERR_OFFER_NOBODY. The error is set at the start, so it stands unless a candidate turns up.
int32_t tChansSessions::OfferToServices(int32_t sessionID, std::string_view record, int32_t* errorOut) {
    if (errorOut) *errorOut = VARN_ERR_OFFER_NOBODY;
    const int32_t target = I32At(record, offsetof(VarnRedirectRec, TargetService));
    const std::string offer = OfferRecord(sessionID, record);
    std::vector<int32_t> offered;
    // A positive target is one service, looked up in the active list and not tested for being
    // busy. The two special values below choose by type and leave out busy services and this
    // service itself.
    if (target > 0) {
        TWorkstationInfo info;
        if (ActiveRMTList().Find(target, info)) offered.push_back(info.ID);
    } else if (target == VARN_REDIRECT_ANY_OPERATOR || target == VARN_REDIRECT_ANY_AUTOMATION) {
        const std::string_view type =
            target == VARN_REDIRECT_ANY_OPERATOR ? VARN_SERVICE_TYPE_WORKSTATION : VARN_SERVICE_TYPE_AUTOMATION;
        for (const TWorkstationInfo& w : ActiveRMTList().Snapshot())
            if (w.TypeName == type && !w.Busy && w.ID != blk_.OwnId()) offered.push_back(w.ID);
    }
    // Every service is a candidate before the first offer goes out: its accept may come back before
    // the send returns. A service left out by a choice made meanwhile (it has had its cancel) is not
    // offered the call any more.
    for (int32_t service : offered) {
        bool existed = false;
        callManager_->OpenTransfer(sessionID, service, existed, record);
    }
    for (int32_t service : offered)
        if (callManager_->IsCandidate(sessionID, service)) SendToBlk(SessionMessage(kOffer, service, offer));
    // This tests who was found, not how many offers went out: if an accept settles the choice
    // during the loop, the remaining offers are skipped and the result is still 2.
    if (offered.empty()) return 1;
    if (errorOut) *errorOut = 0;
    return 2;
}

// Closing the transfer reports the service that was chosen, or -1 for none. The hand-over sent
// here reaches OnHandOver on the target's side, which then opens the session for the call.
void tChansSessions::CloseSessionTransfer(int32_t sessionID) {
    int32_t chosen = -1;
    if (callManager_->CloseTransfer(sessionID, chosen) && chosen != -1)
        SendToBlk(SessionMessage(kHandOver, chosen, SessionPayload(sessionID)));
}

// --- Session messages from other services (the main thread) ---------------------------------------

void tChansSessions::TransferCommand(std::string_view message) {
    WireReader r(message);
    // The payload is passed on unchecked, so each handler has to cope with a short or empty one.
    // Query answers are sent from here but not handled here: kind 7 falls to the default.
    const int32_t kind = r.i32();
    const int32_t sender = r.i32();
    if (!r.ok()) return;
    const std::string_view payload = r.rest();
    switch (kind) {
    case kOffer: return OnOffer(sender, payload);
    case kCancel: return OnCancel(sender, payload);
    case kAccept: return OnAccept(sender, payload);
    case kCallData: return OnCallData(sender, payload);
    case kHandOver: return OnHandOver(sender, payload);
    case kQuery: return OnQuery(sender, payload);
    default: return;
    }
}

void tChansSessions::OnOffer(int32_t sender, std::string_view offer) {
    // An offer that is too short gets no reply, and neither does one refused further down; the
    // source hears back only on acceptance.
    if (offer.size() < kReceiverRequestSize) return;
    WireReader r(offer);
    r.seek(offsetof(VarnOfferRec, TextLength));
    const uint32_t length = r.u32(), offset = r.u32();
    std::string_view body;
    // A text that does not fit inside the offer counts as empty, and the scenario then comes from
    // the record.
    if (r.ok() && offset <= offer.size() && length <= offer.size() - offset) body = offer.substr(offset, length);
    const tNameValueText text(body);
    // The scenario the offering side names; an offer whose text names none asks for its record's one.
    const int32_t recordScenario = I32At(offer, offsetof(VarnOfferRec, TargetScenario), -1);
    const int32_t scenario = static_cast<int32_t>(text.GetNumber("ScenarioID", recordScenario));
    if (scenario < 0 || !callManager_->CanReceive(sender, scenario)) return;
    // The receiver is stored before the accept goes out, because the source may reply with the
    // call data at once and OnCallData needs the stored entry. The accept carries the source's
    // session number, by which the source looks up its candidates.
    if (!callManager_->AddReceiver(scenario, sender, offer)) return;
    SendToBlk(SessionMessage(kAccept, sender, SessionPayload(I32At(offer, offsetof(VarnOfferRec, SourceSession)))));
}

void tChansSessions::OnCancel(int32_t sender, std::string_view payload) {
    std::unique_ptr<tCallReceverTransaction> taken;
    if (!callManager_->TakeReceiver(I32At(payload, kPayloadSession), sender, &taken) || !taken) return;
    // Without call data no channel has been taken over yet, so there is nothing to undo. The false
    // resets the channels but does not free their nodes.
    if (taken->Data) ReleaseTakenOverCalls(tNameValueText(CallDataText(*taken->Data)), false);
}

void tChansSessions::OnAccept(int32_t sender, std::string_view payload) {
    const int32_t session = I32At(payload, kPayloadSession);
    std::optional<std::string> copy;
    std::string others;
    // If the choice fails, the sender gets neither call data nor a cancel from here.
    if (!callManager_->ChooseCandidate(session, sender, copy, others)) return;
    const std::string text = copy ? BuildCallData(*copy) : std::string();
    std::string data;
    // The extra 20 bytes are the 16-byte header and four zero bytes after the text. A text of 100
    // bytes gives a total of 120, a text length of 100 and an offset of 16, which CallDataText
    // reads back.
    data.reserve(20 + text.size());
    WireWriter(data).u32(static_cast<uint32_t>(20 + text.size())).i32(session).u32(static_cast<uint32_t>(text.size()))
        .u32(16).bytes(text).u32(0);
    SendToBlk(SessionMessage(kCallData, sender, data));
    for (const std::string& other : ReadListText(others)) {
        char* end = nullptr;
        const long id = std::strtol(other.c_str(), &end, 10);
        // An entry with anything left over after its number is skipped, so no cancel goes to a
        // half-read service number.
        if (end && *end == '\0') SendToBlk(SessionMessage(kCancel, static_cast<int32_t>(id), SessionPayload(session)));
    }
}

void tChansSessions::OnCallData(int32_t sender, std::string_view payload) {
    const int32_t newID = NewSessionID();
    if (!callManager_->SetReceiverData(sender, payload, newID)) return;
    // The channels get their new session and waiting state before the hand-over is sent, since
    // that message makes the source pass the nodes over.
    TakeOverCalls(tNameValueText(CallDataText(payload)), newID);
    SendToBlk(SessionMessage(kHandOver, sender, SessionPayload(I32At(payload, kPayloadSession))));
}

void tChansSessions::OnHandOver(int32_t sender, std::string_view payload) {
    const int32_t session = I32At(payload, kPayloadSession);
    // The same message kind serves both sides. If the sender is a candidate for this session, this
    // service is the source; otherwise it looks for a stored receiver as the target.
    if (callManager_->IsCandidate(session, sender)) {
        // This service is the source: the nodes go to the service that took the call.
        {
            platform::ScopedLock g(blk_.Mutex());
            tSessionNodes nodes;
            NodesOfSession(session, nodes);
            for (size_t i = 0; i < nodes.size(); ++i) {
                tChanSession* s = GetSession(nodes[i]);
                if (!s || s->SessionID != session) continue;
                SetSessionID(nodes[i], *s, 0);
                blk_.TakeNode(nodes[i], 5, sender);
            }
        }
        std::string handOver;
        // Nine bytes in all, the length included: 4 for the length, 1 for the byte and 4 for the
        // number. The lock taken above is released before the scenario gets this message.
        WireWriter(handOver).u32(9).u8(1).i32(-1);
        DeliverStraight(session, VARN_MSG_REDIRECT_HANDOVER, handOver.data());
        return;
    }
    std::unique_ptr<tCallReceverTransaction> taken;
    if (callManager_->TakeReceiver(session, sender, &taken) && taken) OpenTransferredSession(*taken);
}

void tChansSessions::OnQuery(int32_t sender, std::string_view payload) {
    const std::string text = callManager_->ExtRootsForService(sender);
    // The flag is 1 only when the query's value is negative and there are roots for the sender;
    // otherwise it is -1. The text is sent in both cases.
    const int32_t flag = I32At(payload, kQueryValue) < 0 && !text.empty() ? 1 : -1;
    std::string answer;
    answer.reserve(17 + text.size());
    // The 17 bytes beyond the text are the 16-byte header and the closing zero: a text of 5 bytes
    // gives a length of 22.
    WireWriter(answer).u32(static_cast<uint32_t>(text.size() + 17)).i32(I32At(payload, kPayloadSession)).i32(flag)
        .u32(16).bytes(text).u8(0);
    SendToBlk(SessionMessage(kQueryAnswer, sender, answer));
}

// --- Call data -------------------------------------------------------------------------------------

std::string_view tChansSessions::CallDataText(std::string_view data) {
    // 16-byte header: total length, source session, text length, text offset 16.
    WireReader r(data);
    r.skip(8);
    const uint32_t length = r.u32(), offset = r.u32();
    // Empty or cut-off data fails the reads and yields an empty text, so callers then see no calls
    // at all.
    if (!r.ok() || offset > data.size() || length > data.size() - offset) return {};
    return data.substr(offset, length);
}

std::string tChansSessions::BuildCallData(std::string_view record) {
    // The record's own variables come first and the channel's current values overwrite the Call0
    // ones. If the node has no channel, whatever the record said about Call0 stays.
    tNameValueText text(RecordText(record));
    text.Set("TarSessionID", std::to_string(I64At(record, offsetof(VarnRedirectRec, TarSessionID))));
    const int32_t node = I32At(record, offsetof(VarnRedirectRec, Node));
    platform::ScopedLock g(blk_.Mutex());
    if (const tChanSession* s = GetSession(node)) {
        const NodeRec* n = blk_.NodeAt(node);
        text.Set("Call0.Letter", "A");
        text.Set("Call0.Incoming", "1");
        text.Set("Call0.Node", std::to_string(node));
        text.Set("Call0.Number", "");
        text.Set("Call0.Tick", "0");
        text.Set("Call0.AnswerTick", "0");
        text.Set("Call0.FirstGarnTick", "0");
        // OpenTransferredSession turns this phase into the answered flag of its record: 8 gives 1
        // and 1 gives 0.
        text.Set("Call0.Phase", n && AnsweredState(n->State) ? "8" : "1");
        text.Set("Call0.CallID", std::to_string(n ? n->CallId : 0));
        text.Set("Call0.AONIndex", std::to_string(s->AONIndex));
        text.Set("Call0.Category", std::to_string(s->Category));
        text.Set("Call0.Root", s->Root);
        text.Set("Call0.NumberIn", s->NumberIn);
        text.Set("Call0.AON", s->AON);
    }
    text.Set("InCall.Letter", "A");
    // A count already in the text is kept, so a record with several calls passes them all on; a
    // missing or zero count becomes 1.
    if (text.GetNumber("CallsCount", 0) == 0) text.Set("CallsCount", "1");
    return text.Text();
}

void tChansSessions::TakeOverCalls(const tNameValueText& data, int32_t newID) {
    const int64_t count = std::min<int64_t>(data.GetNumber("CallsCount", 0), kMaxTakenOverCalls);
    platform::ScopedLock g(blk_.Mutex());
    for (int64_t n = 0; n < count; ++n) {
        const int64_t node = data.GetNumber(CallName(n, ".Node"), -1);
        // The range is checked on the 64-bit value before the cast; otherwise 4294967301 would
        // shrink to node 5 and change another call's channel.
        tChanSession* s = node >= 0 && node < kNodeCount ? GetSession(static_cast<int32_t>(node)) : nullptr;
        if (!s) continue;
        // A call without an Incoming value is treated as incoming.
        s->State = data.GetNumber(CallName(n, ".Incoming"), 1) != 0 ? cssWaitIncomingRedirect : cssWaitOutgoingRedirect;
        if (NodeRec* rec = blk_.NodeAt(static_cast<int32_t>(node)))
            rec->CallId = static_cast<int32_t>(data.GetNumber(CallName(n, ".CallID"), 0));
        s->AONIndex = static_cast<int32_t>(data.GetNumber(CallName(n, ".AONIndex"), -1));
        s->Category = static_cast<int32_t>(data.GetNumber(CallName(n, ".Category"), -1));
        // Every call of the text comes from the one caller of Call0.
        s->Root = data.Get("Call0.Root");
        s->NumberIn = data.Get("Call0.NumberIn");
        s->AON = data.Get("Call0.AON");
        SetSessionID(static_cast<int32_t>(node), *s, newID);
    }
}

// Walks the same text by the same rules as TakeOverCalls, so it reaches the channels named there.
// It resets their state and session; the caller's numbers stay in the channel.
void tChansSessions::ReleaseTakenOverCalls(const tNameValueText& data, bool freeHeldNodes) {
    const int64_t count = std::min<int64_t>(data.GetNumber("CallsCount", 0), kMaxTakenOverCalls);
    platform::ScopedLock g(blk_.Mutex());
    for (int64_t n = 0; n < count; ++n) {
        const int64_t node = data.GetNumber(CallName(n, ".Node"), -1);
        tChanSession* s = node >= 0 && node < kNodeCount ? GetSession(static_cast<int32_t>(node)) : nullptr;
        if (!s) continue;
        s->State = cssEmpty;
        SetSessionID(static_cast<int32_t>(node), *s, 0);
        // A node that already came over would stay held with nobody driving the caller's line.
        if (freeHeldNodes && blk_.IsNodeMine(static_cast<int32_t>(node))) FreeNode(static_cast<int32_t>(node));
    }
}

void tChansSessions::OpenTransferredSession(const tCallReceverTransaction& t) {
    const tNameValueText data(t.Data ? CallDataText(*t.Data) : std::string_view());
    const int64_t callsCount = data.GetNumber("CallsCount", 0);
    const int64_t node64 = data.GetNumber("Call0.Node", -1);
    // A missing Call0.Node reads as -1 and passes this check; the range test is there for values
    // the cast to 32 bits would change.
    if (!t.Data || Terminating() || node64 < INT32_MIN || node64 > INT32_MAX) {
        ReleaseTakenOverCalls(data, true);
        return;
    }
    const int32_t node = static_cast<int32_t>(node64);
    std::string rest;
    if (callsCount >= 2) {
        tNameValueText others = data;
        // The record itself describes Call0, so the remaining text leaves it out. The other calls
        // keep their numbers: three calls become CallsCount=2 with the Call1 and Call2 lines.
        others.RemovePrefix("Call0.");
        others.Set("CallsCount", std::to_string(callsCount - 1));
        rest = others.Text();
    }
    const int64_t phase = data.GetNumber("Call0.Phase", 0);
    std::string record;
    record.reserve(kRedirectFixed + 1 + rest.size());
    WireWriter w(record);
    // With further calls the length covers the fixed part, their text and a closing zero: 30 bytes
    // of text add 31. Without them it is the fixed part alone. The fields below are written one
    // after another with no seeking, so their order must match VarnRedirectRec.
    w.u32(static_cast<uint32_t>(rest.empty() ? kRedirectFixed : kRedirectFixed + 1 + rest.size()));
    w.u32(static_cast<uint32_t>(kRedirectFixed)).u32(static_cast<uint32_t>(rest.size())).i32(node);
    w.i64(data.GetNumber("TarSessionID", 0)).i32(-1).u8(0).u8(phase >= 7 && phase <= 9 ? 1 : 0);
    w.i32(t.TransactionID()).i32(-1).i32(-1).i32(t.ScenarioID).i32(-1);
    if (!rest.empty()) w.bytes(rest).u8(0);

    platform::ScopedLock g(blk_.Mutex());
    // This number was reserved when the call data arrived and is already set on the channels, so
    // the session must open under it and not under a new one.
    const int32_t newID = t.SessionID;
    std::string params;
    std::shared_ptr<TScenarioEntry> entry = activeSessions_->OpenSession(newID, t.ScenarioID, params);
    varlines::RemoveLines(params, "InCall.Node");
    if (!params.empty() && params.back() != '\n') params.append("\r\n");
    varlines::AddLine(params, "InCall.Node", std::to_string(node));
    const tChanSession* s = GetSession(node);
    const SystemParamBlock& block = blk_.SystemParams();
    const struct {
        std::string_view Name;
        std::string Value;
    } defaults[] = {
        {"InCall.AONIndex", s ? std::to_string(s->AONIndex) : std::string()},
        {"InCall.Category", s ? std::to_string(s->Category) : std::string()},
        {"InCall.AON", s ? std::string(TrimText(s->AON)) : std::string()},
        {"System.MaxPINErrors", std::to_string(WireReader(block.Read(12, 2)).u16())},
        {"System.Maratory", std::to_string(WireReader(block.Read(1235, 4)).i32())},
    };
    // A default is added only where the scenario's parameters give no value; an empty line such as
    // "InCall.AON=" counts as none. Values left empty because the node has no channel are not
    // added.
    for (const auto& d : defaults)
        if (!d.Value.empty() && !varlines::HasValue(params, d.Name)) varlines::AddLine(params, d.Name, d.Value);
    if (!entry || !entry->autoOpenSessionEx) {
        ServiceLog(Format("SYSTEM: ERROR autoOpenSessionEx [SRC_SSN_ID=%d, DEST_SSN_ID=%d, ERROR=\"%s\"]",
                          t.TransactionID(), newID, "Scenario library not found"));
        ReleaseSessionID(newID);
        // With true, nodes that have already come over are freed as well, because no scenario will
        // be there to drive them.
        ReleaseTakenOverCalls(data, true);
        return;
    }
    int32_t handle = 0;
    const int32_t result = entry->autoOpenSessionEx(&handle, newID, entry->ScenarioName.c_str(), params.c_str(),
                                                    &tChansSessions::SysCall, record.data(), nullptr);
    // Results 0 and 2 both count as opened here; any other gives back the session number and the
    // calls.
    if (result != 0 && result != 2) {
        ReleaseSessionID(newID);
        ReleaseTakenOverCalls(data, true);
    }
}

}  // namespace varn
