// The Conference scenario: a room number chosen by DTMF, one conference per room.
#include <cstdlib>
#include <cstring>

#include "ivr_session.h"
#include "records.h"

namespace ivr {
namespace {

constexpr uint32_t kCloseWaitMs = 5000;  // the hardware's report of the end, at most

// Server command operations that subscribe to (and, one up, unsubscribe from) each manager.
uint8_t SubscribeOperation(int32_t manager) { return static_cast<uint8_t>(VARN_SERVER_CMD_CALL_SUBSCRIBE + 2 * manager); }

// Cuts the data at 80 bytes and puts a dot for what is not printable ASCII, so the bytes 0x41 0x00
// 0x42 are logged as "A.B".
std::string Shown(const unsigned char* data, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && i < 80; ++i) s.push_back(data[i] >= 32 && data[i] < 127 ? static_cast<char>(data[i]) : '.');
    return s;
}

}  // namespace

ConferenceSession::ConferenceSession(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, const ParamText& params)
    : Session(id, scenarioIndex, sysCall), settings_(ReadConferenceSettings(params)) {
    playOnes_ = settings_.playOnes;
    if (ValidNode(settings_.node)) node_ = settings_.node;
    callRecord_.Configure(static_cast<int32_t>(params.Number("TariffDriver", 0)), params.Text("InCall.AON", ""),
                          Format("IVR %s Ses=%d", Name(), id_));
}

// Runs under the session's lock and only queues actions; OnMessage carries them out afterwards.
// The usual path is WaitCall, Answering, WaitRoom, InRoom, and for the owner of a conference
// HoldingRoom after its own caller has gone.
void ConferenceSession::Decide(uint32_t code, intptr_t record, Plan& plan, int32_t&) {
    if (HangUpStep(code, record, plan)) return;
    switch (code) {
    case VARN_MSG_ONCALL:
        if (AnswerCall(record, plan) && settings_.subscribe >= 0) {
            Action subscribe(Op::ServerCommand);
            subscribe.value = SubscribeOperation(settings_.subscribe);
            plan.push_back(subscribe);
            subscribed_ = true;
        }
        return;
    case VARN_MSG_ONHOLD:
    case VARN_MSG_ONANSWER: {
        VarnNodeRec rec;
        if (!ReadRecord(record, rec) || !OurNode(rec.Node)) return;
        // Whichever of the two reports comes first moves the step on, so the second does not start
        // the welcome again.
        if (step_ == Step::Answering) {
            step_ = Step::WaitRoom;
            plan.push_back({Op::CallRecord, node_, nullptr, VARN_TAR_KIND_CALL_ANSWERED});
            if (!settings_.welcome.Empty()) Play(plan, settings_.welcome);
            // Queued right behind the welcome, not after its end: the digit time has to cover the
            // phrase too.
            StartTimer(plan, settings_.digitTimeoutMs);
        } else if (step_ == Step::Closing && code == VARN_MSG_ONHOLD) {
            HangUp(plan);
        }
        return;
    }
    case VARN_MSG_ONDTMF: {
        VarnDigitRec rec;
        if (!ReadRecord(record, rec) || rec.Kind != 1 || !OurNode(rec.Node) || step_ != Step::WaitRoom) return;
        return Digit(plan, rec.Value);
    }
    case VARN_MSG_TIMER: {
        VarnTimerRec rec;
        if (!ReadRecord(record, rec) || !OurTimer(rec.TimerID)) return;
        // A timer that fired has nothing left to kill, so its number is forgotten before StopTimer
        // could use it.
        timerId_ = 0;
        timerPending_ = false;
        // The report of the closed conference did not come within kCloseWaitMs; the session stops
        // waiting for it.
        if (step_ == Step::HoldingRoom) return End(plan, "room closed");
        if (step_ != Step::WaitRoom) return;
        // A number cut short by the timeout still counts: "12" where four digits are expected
        // enters room 12.
        if (!digits_.empty()) return JoinRoom(plan);
        Log(plan, Format("no room number within %u ms", settings_.digitTimeoutMs));
        step_ = Step::Closing;
        if (settings_.timeout.Empty()) return HangUp(plan);
        return Play(plan, settings_.timeout);
    }
    case VARN_MSG_CONFERENCE_INFO:
        return ConferenceInfo(record, plan);
    case VARN_MSG_SERVER_NOTIFICATION:
        return Notification(record, plan);
    case kRoomEmptied:
        if (step_ == Step::HoldingRoom && owned_ != 0) CloseRoom(plan, owned_);
        return;
    case kRoomRetry:
        // A session that owns a conference has nothing to retry. The others still hold their
        // digits_, so JoinRoom picks the same number, and the first to get there becomes the new
        // owner.
        if (step_ != Step::InRoom || owned_ != 0) return;
        Log(plan, Format("room %d went before its conference was ready: entering it anew", room_));
        return JoinRoom(plan);
    case kRoomClosed:
        if (step_ == Step::InRoom) End(plan, "room closed");
        return;
    case VARN_MSG_END_SESSION_REQUEST:
        return End(plan, "end of session requested");
    case VARN_MSG_SESSION_REPORT_REQUEST:
        return Report(plan);
    default:
        if (IsLineEnd(code) && OurNode(NodeOfEvent(code, record))) LineEnded(plan, code);
        return;
    }
}

void ConferenceSession::Digit(Plan& plan, int32_t digit) {
    // Any key that is not a digit ends the number ('#' as a rule; lines report it differently).
    if (digit < '0' || digit > '9') {
        // An end key before the first digit is ignored and the digit timer runs on.
        if (!digits_.empty()) JoinRoom(plan);
        return;
    }
    digits_.push_back(static_cast<char>(digit));
    // The timer is not restarted between digits, so its time is for the whole number.
    if (digits_.size() >= settings_.roomDigits) JoinRoom(plan);
}

void ConferenceSession::JoinRoom(Plan& plan) {
    StopTimer(plan);
    // Leading zeros do not count: "007" and "7" are the same room.
    room_ = std::atoi(digits_.c_str());
    step_ = Step::InRoom;
    // The table's lock is taken here under the session's own. The table calls no session back, and
    // that keeps the lock order one-way.
    const RoomTable::Joined j = Rooms().Join(room_, {id_, node_, settings_.listen});
    if (j.create) {
        Log(plan, Format("room %d: creating its conference", room_));
        Action create(Op::Conference, node_, nullptr, VARN_CONF_CREATE);
        create.nodes = {node_};
        plan.push_back(create);
    } else if (j.confirmed) {
        Log(plan, Format("room %d: joining conference %d", room_, j.conference));
        Action add(Op::Conference, node_, nullptr, settings_.listen ? VARN_CONF_ADD_LISTENING : VARN_CONF_ADD);
        add.conference = j.conference;
        add.nodes = {node_};
        // Execute makes the call in the owner's name instead of ours.
        add.as = j.owner;
        plan.push_back(add);
    } else {
        // Nothing to send yet: the owner adds this caller when Confirm hands it the members.
        Log(plan, Format("room %d: waiting for its conference", room_));
    }
}

void ConferenceSession::AfterCall(const Action& action, int32_t result, Plan& plan) {
    if (action.op != Op::Conference) return;
    if (action.value == VARN_CONF_CREATE) {
        // Result 2 is what counts as accepted for a conference operation; the number is the one
        // OnMessage copied from the record the engine filled.
        if (result == 2 && action.conference != 0) {
            owned_ = action.conference;
            Rooms().Created(room_, id_, owned_);
            Log(plan, Format("room %d: conference %d created", room_, owned_));
            return;
        }
        Rooms().Created(room_, id_, 0);
        return End(plan, "the conference was refused");
    }
    if (result != 2) Log(plan, Format("conference operation %u refused", action.value));
}

void ConferenceSession::AddMembers(Plan& plan, int32_t conference, const std::vector<int32_t>& talk,
                                   const std::vector<int32_t>& listen) {
    // One operation carries one mode for its nodes, so talkers and listeners go separately.
    // Talkers 5 and 9 with no listeners give a single VARN_CONF_ADD for both nodes.
    for (const auto* nodes : {&talk, &listen}) {
        if (nodes->empty()) continue;
        Action add(Op::Conference, -1, nullptr, nodes == &talk ? VARN_CONF_ADD : VARN_CONF_ADD_LISTENING);
        add.conference = conference;
        add.nodes = *nodes;
        plan.push_back(add);
    }
}

void ConferenceSession::ConferenceInfo(intptr_t record, Plan& plan) {
    VarnConferenceRec rec;
    if (!ReadRecord(record, rec)) return;
    // The member list only as far as the record's own size says.
    const uint32_t room = rec.Length > rec.MembersOffset ? rec.Length - rec.MembersOffset : 0;
    // Four bytes a member: 12 bytes behind the offset allow a count of 3, while a count of 4 is
    // taken as 0. Dividing the room, not multiplying the count, keeps a huge count from
    // overflowing.
    const uint32_t members = rec.MembersOffset >= sizeof(rec) && rec.MemberCount <= room / 4 ? rec.MemberCount : 0;
    Log(plan, Format("room %d: conference %d has %u members%s", room_, rec.Conference, members,
                     rec.Closed ? ", closed" : ""));
    if (rec.Conference != owned_ || owned_ == 0) return;  // news passed on by the room's owner
    if (rec.Closed) {
        // The table leaves the owner out of its notices, so this session has to end itself below.
        Rooms().Closed(owned_);
        owned_ = 0;
        if (step_ == Step::HoldingRoom || step_ == Step::InRoom) End(plan, "room closed");
        return;
    }
    std::vector<int32_t> talk, listen;
    // Confirm returns members for the first live report alone; after that both lists stay empty
    // and AddMembers queues nothing.
    for (const RoomTable::Member& m : Rooms().Confirm(owned_)) (m.listen ? listen : talk).push_back(m.node);
    AddMembers(plan, owned_, talk, listen);
}

void ConferenceSession::LineEnded(Plan& plan, uint32_t code) {
    if (step_ != Step::InRoom) return End(plan, EndReason(code), EndCause(code));
    Log(plan, Format("%s, leaving room %d", EndReason(code), room_));
    StopTimer(plan);
    // The call is over even if the session stays on for the room, so the node and the end of the
    // record are not held back until the conference closes.
    plan.push_back({Op::Release, node_});
    Action end{Op::CallRecord, node_, nullptr, VARN_TAR_KIND_CALL_ENDED};
    end.cause = EndCause(code);
    plan.push_back(end);
    // With no valid node left, Finish will not release the line a second time.
    node_ = -1;
    const RoomTable::Left left = Rooms().Leave(id_);
    if (owned_ == 0) return End(plan, "left");
    // The room's conference stays with this session while others talk in it.
    step_ = Step::HoldingRoom;
    // If others are still talking, this waits for the table's Emptied notice, which arrives as
    // kRoomEmptied.
    if (left.empty) CloseRoom(plan, owned_);
}

// Needs Step::HoldingRoom set beforehand, as both callers ensure: StartTimer stamps the timer with
// the current step, and Decide ends the session on it in that step. owned_ stays set so that the
// closing report is still recognised.
void ConferenceSession::CloseRoom(Plan& plan, int32_t conference) {
    Log(plan, Format("room %d: the last caller left, destroying conference %d", room_, conference));
    Action destroy(Op::Conference, -1, nullptr, VARN_CONF_DESTROY);
    destroy.conference = conference;
    plan.push_back(destroy);
    StartTimer(plan, kCloseWaitMs);
}

void ConferenceSession::Ending(Plan& plan) {
    Rooms().Leave(id_);
    Rooms().Drop(id_);
    if (subscribed_) {
        // The engine keeps the subscription, and restores it at every reconnection, until undone.
        Action unsubscribe(Op::ServerCommand);
        // For manager 3 the subscription is VARN_SERVER_CMD_CALL_SUBSCRIBE + 6 and its undoing +
        // 7.
        unsubscribe.value = static_cast<uint32_t>(SubscribeOperation(settings_.subscribe) + 1);
        plan.push_back(unsubscribe);
        subscribed_ = false;
    }
    StopTimer(plan);
}

void ConferenceSession::Notification(intptr_t record, Plan& plan) {
    VarnServerNotificationRec rec;
    if (!ReadRecord(record, rec)) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    // The data only as far as the record's own size says.
    const bool inside = rec.DataOffset <= rec.Length && rec.DataLength <= rec.Length - rec.DataOffset;
    // Data that does not fit the record is logged as 0 bytes; type and flag are still shown.
    const size_t n = inside ? rec.DataLength : 0;
    Log(plan, Format("notification type %u flag %u, %zu bytes \"%s\"", rec.Type, rec.Flag, n,
                     Shown(bytes + (inside ? rec.DataOffset : 0), n).c_str()));
}

}  // namespace ivr
