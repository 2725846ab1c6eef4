// One scenario session of this library and the two scenarios it runs.
//
// Threading: messages for one session arrive on the engine's main thread (channel events, under
// the engine's channel lock) and on its timer thread, possibly at the same time. Each message is
// decided under the session's own lock, which yields the system calls to make; they are made
// after the lock is released. Holding our lock across SysCall would invert the order against the
// engine's channel lock (the timer thread would hold ours and wait for the engine's, the main
// thread the reverse). Nothing here waits: every step is a reaction to a message.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "call_record.h"
#include "conference_rooms.h"
#include "scenario_params.h"
#include "varn_sdk.h"

namespace ivr {

enum class Step : uint8_t {
    WaitCall,    // greeting: open, ONCALL not seen yet
    Answering,   // answered, waiting for the line to be held
    Greeting,    // greeting phrase playing
    WaitDigit,   // digit time-out running
    Closing,     // the last phrase (option, invalid, time-out) playing; release when it ends
    Transferring,  // redirect asked for, waiting for the hand-over
    WaitHeld,      // call came from another service: waiting for its line's state report
    WaitStart,   // outbound: open, waiting for the open message
    Requesting,  // node request sent
    Dialling,    // number dialled, waiting for the answer
    Announcing,  // announcement playing
    HangingUp,   // line switched off, waiting for it to go on-hook before the release
    WaitRoom,    // conference: collecting the room number
    InRoom,      // conference: joined (or joining) the room's conference
    HoldingRoom, // conference: the caller left, the session keeps the room's conference for the others
    WaitRecord,  // the call is over: waiting for the tariff library to say whether its record was written
    Ended,       // session destroy issued
};
const char* StepName(Step step);

inline constexpr int32_t kNodeCount = 7680;
bool ValidNode(int32_t node);
#ifdef __MINGW32__
std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));  // C99 %zu there too
#else
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
// The node of a node, digit or value record (they all carry it at offset 4), or -1.
int32_t NodeOfEvent(uint32_t code, intptr_t record);
// The events that end the call on a line, and how the log names them.
bool IsLineEnd(uint32_t code);
const char* EndReason(uint32_t code);

// Release causes (ITU-T Q.850) that the call detail record carries: how the call ended.
inline constexpr int32_t kCauseNormal = 16;        // normal clearing: a party hung up, the scenario ended
inline constexpr int32_t kCauseBusy = 17;          // user busy
inline constexpr int32_t kCauseNoAnswer = 19;      // no answer from the called party
inline constexpr int32_t kCauseRejected = 21;      // call rejected (dialling refused)
inline constexpr int32_t kCauseNoCircuit = 34;     // no circuit available (no node for the call)
inline constexpr int32_t kCauseTemporaryFailure = 41;  // a line error
inline constexpr int32_t kCauseResourceUnavailable = 47;  // the request could not be made
// The cause of a line-end message (IsLineEnd).
int32_t EndCause(uint32_t code);

// One system call, decided under the session's lock and made after it.
enum class Op : uint8_t {
    Answer, Play, SetTimer, KillTimer, SwitchOff, Release, NodeRequest, Dial, Log, ConfigText, Destroy,
    CallRecord,  // value: the record's message kind; text: the number called
    Conference, ServerCommand,
    Redirect,    // node: the call's node; service and value: the target service and scenario
    HandOver,    // value: the session that offered us the call
    PluginMessage  // text: the message for the session's report plugin
};
struct Action {
    Action(Op o, int32_t n = -1, const Phrase* p = nullptr, uint32_t v = 0, std::string t = {},
           Step s = Step::Ended)
        : op(o), node(n), phrase(p), value(v), text(std::move(t)), owner(s) {}
    Op op;
    int32_t node;
    const Phrase* phrase;
    uint32_t value;    // timer interval or identifier; conference or server command operation
    std::string text;  // log and configuration texts
    Step owner;        // set timer: the step the timer belongs to
    // Conference operations: the conference, its member nodes, and the session the call is made
    // for (a conference belongs to the session that created it; 0: this one).
    int32_t conference = 0;
    std::vector<int32_t> nodes;
    int32_t as = 0;
    int32_t cause = kCauseNormal;  // call record end: the release cause
    int32_t service = -1;  // redirect: the target service
};
using Plan = std::vector<Action>;

class Session {
public:
    Session(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall);
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // autoProcessMessage for this session. Sets ended when the session destroyed itself.
    int32_t OnMessage(uint32_t code, intptr_t record, int32_t* errorCode, bool& ended);
    int32_t Id() const { return id_; }

protected:
    // Under lock_: the reaction to a message; result is autoProcessMessage's answer.
    virtual void Decide(uint32_t code, intptr_t record, Plan& plan, int32_t& result) = 0;
    // Under lock_: the follow-up to a node request or dial, whose result matters.
    virtual void AfterCall(const Action& action, int32_t result, Plan& plan) = 0;
    virtual void FillNodeRequest(VarnCmdNodeRequest& rec) const;
    virtual void FillDial(VarnCmdDial& rec) const;
    virtual const char* Name() const = 0;

    // Building blocks of the plans, all under lock_.
    // ONCALL while waiting for it: the call's node, its log line and call record, the answer.
    // False when it was not taken (with no node for it the session ends).
    bool AnswerCall(intptr_t record, Plan& plan);
    // Release the node we hold, end the call's record with Cause, destroy the session (once the
    // record's answer is in, or after a bound); every way a session ends comes through here.
    void Finish(Plan& plan, const char* why, int32_t cause = kCauseNormal);
    // Under lock_, first thing in Finish: what the scenario must undo before the session goes.
    virtual void Ending(Plan&) {}
    // The call is done: switch the line off; the release follows when it is on-hook (or after a
    // short wait, should the hardware never say so).
    void HangUp(Plan& plan);
    // Under lock_, for a line-end event or a timer while HangingUp: true when it was handled.
    bool HangUpStep(uint32_t code, intptr_t record, Plan& plan);
    void Log(Plan& plan, std::string text) const;
    void Play(Plan& plan, const Phrase& phrase) const { plan.push_back({Op::Play, node_, &phrase}); }
    // Whether a node record is about our node.
    bool OurNode(int32_t node) const { return node_ >= 0 && node == node_; }
    // Timer events: ours when the identifier matches, or while SetTimer has not returned yet.
    bool OurTimer(uint32_t timerId) const { return timerPending_ || (timerId_ != 0 && timerId == timerId_); }
    void StartTimer(Plan& plan, uint32_t ms);
    void StopTimer(Plan& plan);
    void Report(Plan& plan) const;

    const int32_t id_;
    const int32_t scenarioIndex_;
    const VarnSysCall sysCall_;
    CallRecord callRecord_;
    bool playOnes_ = true;
    std::string reportPlugin_;  // set once at construction
    Step step_ = Step::WaitCall;
    int32_t node_ = -1;
    uint32_t timerId_ = 0;
    bool timerPending_ = false;
    bool endSent_ = false, endAnswered_ = false;  // the record's end: taken by the library, answered

private:
    int32_t Call(uint32_t code, void* data, int32_t as = 0);
    // Under lock_: a tariff library's answer, with the line CallRecord made of it.
    void RecordAnswered(int32_t kind, std::string line, Plan& plan);
    // Under lock_: a message while WaitRecord.
    void RecordWaitStep(uint32_t code, intptr_t record, Plan& plan);
    // Makes one call without the lock; value receives a new timer's identifier.
    int32_t Execute(const Action& action, uint32_t& value);
    void TimerSet(const Action& action, uint32_t timerId, Plan& plan);

    std::mutex lock_;
};

// Answer, greeting phrase, one digit with a time-out, the option's phrase, release.
class GreetingSession final : public Session {
public:
    // settings: read from params once per scenario; params: the session's whole open text.
    GreetingSession(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, const GreetingSettings& settings,
                    const ParamText& params);
    // Opened for a call handed over by another session (sourceSession > 0, which hands the channel
    // over once we accept) or by another service (the node is already ours): the greeting starts
    // on VARN_MSG_REDIRECTED_CALL_OPENED.
    void TakeOver(int32_t node, int32_t sourceSession);

private:
    void Decide(uint32_t code, intptr_t record, Plan& plan, int32_t& result) override;
    void AfterCall(const Action& action, int32_t result, Plan& plan) override;
    void StartTransfer(Plan& plan, const Transfer& transfer);
    void StartGreeting(Plan& plan);
    const char* Name() const override { return "Greeting"; }
    void PhraseEnded(Plan& plan);
    void Choose(Plan& plan, int32_t digit);
    void CloseWith(Plan& plan, const Phrase& phrase);

    GreetingSettings settings_;
    int32_t earlyDigit_ = 0;  // pressed during the greeting, acted on when it ends
    std::string aon_;  // InCall.AON: the caller's number, shown when a call comes over
    bool takenOver_ = false;
    int32_t sourceSession_ = -1;
};

// Node request for a number, dial, announcement on answer, release.
class OutboundSession final : public Session {
public:
    OutboundSession(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, const ParamText& params);
    bool HasNumber() const { return !settings_.number.empty(); }

private:
    void Decide(uint32_t code, intptr_t record, Plan& plan, int32_t& result) override;
    void AfterCall(const Action& action, int32_t result, Plan& plan) override;
    void FillNodeRequest(VarnCmdNodeRequest& rec) const override;
    void FillDial(VarnCmdDial& rec) const override;
    const char* Name() const override { return "Outbound"; }

    OutboundSettings settings_;
};

// Callers who enter the same room number talk in one conference: answer, welcome phrase, the room
// number (digits, ended by '#' or any other key, or by their count), join. The first caller's session creates the
// conference and keeps it, acting for the room, until the last caller has left; it then destroys it.
class ConferenceSession final : public Session {
public:
    ConferenceSession(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, const ParamText& params);
    // Not from the engine: the library passes on the room table's notices (RoomTable::Notice).
    static constexpr uint32_t kRoomEmptied = 0x7E000001u;  // to the owner: its last caller left
    static constexpr uint32_t kRoomRetry = 0x7E000002u;    // the room went before its conference was ready
    static constexpr uint32_t kRoomClosed = 0x7E000003u;   // the conference the caller talked in is gone

private:
    void Decide(uint32_t code, intptr_t record, Plan& plan, int32_t& result) override;
    void AfterCall(const Action& action, int32_t result, Plan& plan) override;
    const char* Name() const override { return "Conference"; }
    void Digit(Plan& plan, int32_t digit);
    void JoinRoom(Plan& plan);
    void ConferenceInfo(intptr_t record, Plan& plan);
    void LineEnded(Plan& plan, uint32_t code);
    void CloseRoom(Plan& plan, int32_t conference);
    void End(Plan& plan, const char* why, int32_t cause = kCauseNormal) { Finish(plan, why, cause); }
    void Ending(Plan& plan) override;  // leaves the rooms, unsubscribes, stops the timer
    void Notification(intptr_t record, Plan& plan);
    void AddMembers(Plan& plan, int32_t conference, const std::vector<int32_t>& talk, const std::vector<int32_t>& listen);

    ConferenceSettings settings_;
    std::string digits_;
    int32_t room_ = -1;
    int32_t owned_ = 0;  // the conference this session created and keeps
    bool subscribed_ = false;
};

}  // namespace ivr
