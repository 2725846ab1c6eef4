// The system calls of redirects and of messages between sessions: redirect, redirect data
// hand-over, send and wait for redirect data, send a message to another session and hand a channel
// over to another session.
#include <cstdio>
#include <cstddef>
#include <mutex>

#include "blk/blk.h"
#include "engine/chans_sessions.h"
#include "engine/sys_calls.h"
#include "log/service_log.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "sdk/record_utils.h"
#include "sdk/varn_messages.h"
#include "sdk/varn_transfer.h"

namespace varn {

namespace {

// Reports a refusal in one statement: the code goes out if the caller gave an errorOut, which may
// be null, and the returned 1 is the failure result of these commands.
int32_t Fail(int32_t* errorOut, int32_t code) {
    if (errorOut) *errorOut = code;
    return 1;
}

// Borrows the record without copying it, so the view is good only while data is. RecordSize reads
// the length from the record itself, which is why the handlers test data for null first.
std::string_view Bytes(const void* data) { return {static_cast<const char*>(data), RecordSize(data)}; }

}  // namespace

// These are the same six codes that TransferCommand has cases for. Keep the two lists in step: a
// code listed only here would reach its default, which returns 0 and leaves errorOut untouched.
bool tSysCalls::IsTransferCommand(uint32_t code) {
    switch (code) {
    case VARN_SYS_REDIRECT:
    case VARN_SYS_REDIRECT_HANDOVER:
    case VARN_SYS_SEND_REDIRECT_DATA:
    case VARN_SYS_WAIT_REDIRECT_DATA:
    case VARN_SYS_SESSION_MESSAGE:
    case VARN_SYS_SESSION_MESSAGE_2:
        return true;
    default:
        return false;
    }
}

int32_t tSysCalls::TransferCommand(int32_t sessionID, uint32_t code, void* data, intptr_t arg5, intptr_t arg6,
                                   int32_t* errorOut) {
    switch (code) {
    case VARN_SYS_REDIRECT:
        return Redirect(sessionID, data, errorOut);
    case VARN_SYS_REDIRECT_HANDOVER:
        return RedirectHandOver(sessionID, data, arg5, arg6, errorOut);
    case VARN_SYS_SEND_REDIRECT_DATA:
    case VARN_SYS_WAIT_REDIRECT_DATA:
        if (!data || RecordSize(data) < sizeof(VarnRedirectDataRec)) return Fail(errorOut, VARN_ERR_RECORD);
        // The first argument picks the kind of task: 2 sends redirect data, 1 waits for it, and
        // Redirect posts 0 to start a redirect.
        return table_.PostRedirectTask(code == VARN_SYS_SEND_REDIRECT_DATA ? 2 : 1, sessionID, Bytes(data));
    case VARN_SYS_SESSION_MESSAGE:
        return SendToSession(sessionID, data, errorOut);
    case VARN_SYS_SESSION_MESSAGE_2:
        return HandOverToSession(sessionID, data, errorOut);
    default:
        return 0;
    }
}

int32_t tSysCalls::Redirect(int32_t sessionID, void* data, int32_t* errorOut) {
    // Preset so that the short record exit below need not write it; the later exits replace it or
    // pass errorOut on.
    if (errorOut) *errorOut = VARN_ERR_RECORD;
    if (!data || RecordSize(data) < VARN_REDIRECT_TEXT_OFFSET) {
        ServiceLog("SYSTEM: onDoRedirect (Internal) -> [FAIL - NO PARAMS]");
        return 1;
    }
    const int32_t target = I32At(Bytes(data), offsetof(VarnRedirectRec, TargetService));
    // Any other target leaves here, before Transaction and SourceScenario are written, so the
    // record is offered to the services as the caller filled it.
    if (target != VARN_REDIRECT_INTERNAL) {
        ServiceLog(Format("SYSTEM: onDoRedirect (External) -> [INFO : to %d Service]", target));
        return table_.OfferToServices(sessionID, Bytes(data), errorOut);
    }
    const int32_t scenario = I32At(Bytes(data), offsetof(VarnRedirectRec, TargetScenario));
    ServiceLog(Format("SYSTEM: onDoRedirect (Internal) -> [SCN_id=%d,SRC_SES_id=%d]", scenario, sessionID));
    const int32_t source = table_.ActiveSessions().GetSessionScenarioID(sessionID);
    // Both fields are written into the caller's own record, over whatever it held, and before the
    // task is posted, so that the posted bytes carry them. The source scenario comes from the
    // active sessions table and not from the caller.
    Store32At(data, offsetof(VarnRedirectRec, Transaction), -1);
    Store32At(data, offsetof(VarnRedirectRec, SourceScenario), source);
    if (!table_.CallManager().IsIntRedirect(source, scenario)) {
        if (errorOut) *errorOut = VARN_ERR_REDIRECT_NO_ROOT;
        ServiceLog("SYSTEM: onDoRedirect (Internal) -> [FAIL - NO ROOT]");
        return 1;
    }
    const int32_t result = table_.PostRedirectTask(0, sessionID, Bytes(data));
    if (errorOut) *errorOut = 0;
    ServiceLog("SYSTEM: onDoRedirect (Internal) -> [STARTED]");
    return result;
}

// Called by the target of a redirect to answer its source. Say session 8 answers session 5: on
// acceptance, the channels of 5 that were offered to 8 get SessionID 8, 5 receives the hand-over
// message, and the events of 8 resume. On refusal no channel moves, 5 still receives the message,
// and its own events resume.
int32_t tSysCalls::RedirectHandOver(int32_t sessionID, void* data, intptr_t arg5, intptr_t arg6, int32_t* errorOut) {
    if (errorOut) *errorOut = VARN_ERR_RECORD;
    if (!data || RecordSize(data) < sizeof(VarnRedirectHandoverRec)) return 1;
    const int32_t other = I32At(Bytes(data), offsetof(VarnRedirectHandoverRec, SessionID));
    const bool accept = U8At(Bytes(data), offsetof(VarnRedirectHandoverRec, Accept)) != 0;
    // Looked up before TakePendingRedirect, so a source that can't be called does not use up the
    // pending redirect. The shared pointer also keeps the entry alive through the callback below,
    // even if the session leaves the table meanwhile.
    std::shared_ptr<TScenarioEntry> entry = table_.ActiveSessions().GetSessionEntry(other);
    if (!entry || !entry->autoProcessMessage) return 1;
    // Only the target of a redirect still waiting for its answer hands over, and only to its source:
    // any other session named here would get a hand-over it never asked for, while the real source
    // kept its events held back.
    if (!table_.TakePendingRedirect(other, sessionID)) {
        if (errorOut) *errorOut = VARN_ERR_NOT_REDIRECT_SOURCE;
        ServiceLog(Format("SYSTEM: onRedirectHandOver -> [FAIL - NO REDIRECT FROM SES_id=%d TO SES_id=%d]", other,
                          sessionID));
        return 1;
    }
    if (accept) {
        // This lock ends with the block, so the scenario's handler does not run under it; it is
        // taken again afterwards for ResumeEvents.
        platform::ScopedLock g(table_.Mutex());
        tSessionNodes nodes;
        table_.NodesOfSession(other, nodes);
        for (size_t i = 0; i < nodes.size(); ++i) {
            tChanSession* s = table_.GetSession(nodes[i]);
            // A channel that was never offered to the caller keeps its owner.
            if (s && s->SessionID == other && s->TransferSessionID == sessionID)
                table_.SetSessionID(nodes[i], *s, sessionID);
        }
    }
    // Cleared before the callback and not after it, so that an error written by the handler
    // survives.
    if (errorOut) *errorOut = 0;
    const int32_t result = entry->autoProcessMessage(other, VARN_MSG_REDIRECT_HANDOVER, reinterpret_cast<intptr_t>(data),
                                                     arg5, arg6, errorOut);
    platform::ScopedLock g(table_.Mutex());
    // Resumed only after the source has handled the answer, so held events do not overtake it. The
    // identifier must be the one the channels carry now: the caller's after acceptance, the
    // source's after refusal.
    table_.ResumeEvents(accept ? sessionID : other);
    return result;
}

// Resolves the target to one session and delivers the record there. A node target means the
// session that holds the channel; a session target is used as it stands.
int32_t tSysCalls::SendToSession(int32_t sessionID, void* data, int32_t* errorOut) {
    if (!data || RecordSize(data) < VARN_SESSION_SEND_MIN) return Fail(errorOut, VARN_ERR_RECORD);
    // Overwrites the field, so the receiver sees the real sender whatever the caller put there.
    // Calls refused further down have changed the record too.
    Store32At(data, offsetof(VarnSessionMessageRec, CallerSession), sessionID);
    const uint8_t kind = U8At(Bytes(data), offsetof(VarnSessionMessageRec, Kind));
    const int32_t target = I32At(Bytes(data), offsetof(VarnSessionMessageRec, Target));
    int32_t destination = 0;
    if (kind == VARN_SESSION_MESSAGE_NODE) {
        platform::ScopedLock g(table_.Mutex());
        tChanSession* s = table_.GetSession(target);
        if (!s) return Fail(errorOut, VARN_ERR_NO_SESSION);
        if (s->CacheOn) return Fail(errorOut, 1);
        // Copied out while the lock is held, because the channel session must not be read after
        // this block; the delivery then runs without this lock.
        destination = s->SessionID;
    } else if (kind == VARN_SESSION_MESSAGE_SESSION) {
        destination = target;
    } else {
        // A conference can't be a destination here and gives 3, while an unknown kind gives 2.
        // HandOverToSession does accept conferences.
        return Fail(errorOut, kind == VARN_SESSION_MESSAGE_CONFERENCE ? 3 : 2);
    }
    int32_t result = 0;
    if (!table_.DeliverStraight(destination, VARN_MSG_FROM_SESSION, data, errorOut, &result))
        return Fail(errorOut, VARN_ERR_NO_SESSION);
    return result;
}

int32_t tSysCalls::HandOverToSession(int32_t sessionID, void* data, int32_t* errorOut) {
    if (!data || RecordSize(data) < VARN_SESSION_HANDOVER_MIN) return Fail(errorOut, VARN_ERR_RECORD);
    Store32At(data, offsetof(VarnSessionMessageRec, CallerSession), sessionID);
    const uint8_t kind = U8At(Bytes(data), offsetof(VarnSessionMessageRec, Kind));
    const int32_t target = I32At(Bytes(data), offsetof(VarnSessionMessageRec, Target));
    const int32_t receiver = I32At(Bytes(data), offsetof(VarnSessionMessageRec, Receiver));
    // Checked before anything moves, so that no channel or conference member ends up with a
    // receiver that has no entry.
    if (!table_.ActiveSessions().GetSessionEntry(receiver)) return Fail(errorOut, VARN_ERR_NO_SESSION);
    if (kind == VARN_SESSION_MESSAGE_NODE) {
        platform::ScopedLock g(table_.Mutex());
        tChanSession* s = table_.GetSession(target);
        if (!s) return Fail(errorOut, VARN_ERR_NO_SESSION);
        if (s->CacheOn) return Fail(errorOut, 1);
        table_.SetSessionID(target, *s, receiver);
    } else if (kind == VARN_SESSION_MESSAGE_CONFERENCE) {
        // The target leaves the caller's conference (and every other) for the receiver's.
        tConfManager& conferences = table_.Conferences();
        if (!conferences.IsMember(target, sessionID)) return Fail(errorOut, VARN_ERR_CONF_NOT_OWNER);
        // The order matters: RemoveSession takes the target out of every conference, so running it
        // after AddMember would undo the new membership.
        conferences.RemoveSession(target);
        conferences.AddMember(target, receiver);
    } else {
        return Fail(errorOut, 2);
    }
    int32_t result = 0;
    // The receiver is told last, when the channel or member is already its own, and after the node
    // branch has released its lock.
    table_.DeliverStraight(receiver, VARN_MSG_FROM_SESSION_2, data, errorOut, &result);
    return result;
}

}  // namespace varn
