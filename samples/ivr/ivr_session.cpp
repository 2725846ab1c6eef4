/*
 * Drives the sessions as step machines: a message is turned into a plan of actions under the
 * session's lock, and the plan is carried out after the lock is let go. Execute builds the
 * engine's record for an action and makes the call; the outcome of timers, node requests, dials,
 * conferences and redirects comes back under the lock through TimerSet or AfterCall, which may
 * lengthen the plan being run. step_ decides which messages count. Finish queues the release, the
 * end of the call record and the Destroy, which OnMessage puts off while the tariff library still
 * owes an answer. The greeting and outbound scenarios add their own steps on top of this.
 */
#include "ivr_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "records.h"

namespace ivr {

bool ValidNode(int32_t node) { return node >= 0 && node < kNodeCount; }

std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the length it wanted, not what it wrote: a text of 600 characters comes
    // back as 600 but the buffer holds 511, so that is what is returned.
    return std::string(buffer, static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1);
}

int32_t NodeOfEvent(uint32_t code, intptr_t record) {
    // An error report has a record layout of its own. An unreadable record gives -1, which is no
    // valid node.
    if (code == VARN_MSG_ONERROR) {
        VarnValueRec rec;
        return ReadRecord(record, rec) ? rec.Node : -1;
    }
    VarnNodeRec rec;
    return ReadRecord(record, rec) ? rec.Node : -1;
}

const char* EndReason(uint32_t code) {
    switch (code) {
    case VARN_MSG_ONOFFLINE: return "caller hung up";
    case VARN_MSG_ONFREE: return "far end released";
    case VARN_MSG_BUSY: return "busy";
    default: return "line error";
    }
}

int32_t EndCause(uint32_t code) {
    switch (code) {
    case VARN_MSG_ONOFFLINE:
    case VARN_MSG_ONFREE: return kCauseNormal;
    case VARN_MSG_BUSY: return kCauseBusy;
    default: return kCauseTemporaryFailure;
    }
}

bool IsLineEnd(uint32_t code) {
    return code == VARN_MSG_ONOFFLINE || code == VARN_MSG_ONFREE || code == VARN_MSG_BUSY ||
           code == VARN_MSG_ONERROR;
}

const char* StepName(Step step) {
    switch (step) {
    case Step::WaitCall: return "WaitCall";
    case Step::Answering: return "Answering";
    case Step::Greeting: return "Greeting";
    case Step::WaitDigit: return "WaitDigit";
    case Step::Closing: return "Closing";
    case Step::WaitStart: return "WaitStart";
    case Step::Transferring: return "Transferring";
    case Step::WaitHeld: return "WaitHeld";
    case Step::Requesting: return "Requesting";
    case Step::Dialling: return "Dialling";
    case Step::Announcing: return "Announcing";
    case Step::HangingUp: return "HangingUp";
    case Step::WaitRoom: return "WaitRoom";
    case Step::InRoom: return "InRoom";
    case Step::HoldingRoom: return "HoldingRoom";
    case Step::WaitRecord: return "WaitRecord";
    case Step::Ended: return "Ended";
    }
    // Reached by a value outside the enum. The switch has no default, which lets a compiler warn
    // when a new step is left out.
    return "?";
}

// ---- Session ----

Session::Session(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall)
    : id_(id), scenarioIndex_(scenarioIndex), sysCall_(sysCall), callRecord_(id, scenarioIndex, sysCall) {}

// How long a finished call waits for its record's answer before the session ends regardless.
constexpr uint32_t kRecordWaitMs = 10000;

// The high 16 bits name the message family, the low 16 the kind: 0x10040002 masks to 0x10040000
// and carries kind 2.
bool IsTariffAnswer(uint32_t code) { return (code & 0xFFFF0000u) == VARN_MSG_TARIFF_BASE; }

// The lock is held while deciding and while taking in results, but not during a system call.
// Another message for this session may therefore be handled between two actions, so whatever runs
// after a call has to check step_ again.
int32_t Session::OnMessage(uint32_t code, intptr_t record, int32_t* errorCode, bool& ended) {
    (void)errorCode;  // ONOFFLINE's release answer stays 0: we release the channel ourselves
    Plan plan;
    int32_t result = 0;
    // The record's own lock first, never under ours (see call_record.h).
    VarnTarCall answer;
    const int32_t kind = static_cast<int32_t>(code & 0xFFFFu);
    const bool tariff = IsTariffAnswer(code) && kind >= VARN_TAR_KIND_CALL_STARTED &&
                        kind <= VARN_TAR_KIND_CALL_ENDED && ReadRecord(record, answer);
    // A library that answers inside Send arrives here with the record's lock already held and then
    // takes lock_. Taking them the other way round could deadlock with it.
    std::string line = tariff ? callRecord_.Answered(kind, answer) : std::string();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Comes before the step checks because the answer to the end of a record is still wanted
        // when the session has ended.
        if (tariff) RecordAnswered(kind, std::move(line), plan);
        else if (step_ == Step::Ended) return 0;
        else if (step_ == Step::WaitRecord) RecordWaitStep(code, record, plan);
        else Decide(code, record, plan, result);
    }
    // The size is read anew at each turn, so actions appended by TimerSet, AfterCall or the wait
    // below are carried out in this same loop.
    for (size_t i = 0; i < plan.size(); ++i) {
        Action action = plan[i];  // a copy: follow-ups may grow the plan
        if (action.op == Op::Destroy) {
            // The call is over but its record's answer is not in yet: wait for it, bounded.
            std::lock_guard<std::mutex> guard(lock_);
            // The two flags are separate because the answer can arrive before Send has returned:
            // endAnswered_ is then already set and the session goes without waiting.
            if (endSent_ && !endAnswered_ && step_ == Step::Ended) {
                step_ = Step::WaitRecord;
                StartTimer(plan, kRecordWaitMs);
                // This Destroy is dropped, not delayed. RecordAnswered or RecordWaitStep queues a
                // new one.
                continue;
            }
        }
        uint32_t value = 0;
        int32_t callResult = Execute(action, value);
        // Tells the caller to take the session out of its table, whatever the engine answered.
        if (action.op == Op::Destroy) ended = true;
        // If the library did not take the message no answer will follow, so endSent_ stays false
        // and the Destroy goes through at once.
        if (action.op == Op::CallRecord && action.value == VARN_TAR_KIND_CALL_ENDED && callResult == 0) {
            std::lock_guard<std::mutex> guard(lock_);
            endSent_ = true;
        }
        if (action.op == Op::SetTimer) {
            std::lock_guard<std::mutex> guard(lock_);
            TimerSet(action, value, plan);
        } else if (action.op == Op::NodeRequest || action.op == Op::Dial || action.op == Op::Conference ||
                   action.op == Op::Redirect) {
            std::lock_guard<std::mutex> guard(lock_);
            // For a create this is the number the engine assigned; AfterCall reads it from the
            // action.
            if (action.op == Op::Conference) action.conference = static_cast<int32_t>(value);
            AfterCall(action, callResult, plan);
        }
    }
    return result;
}

int32_t Session::Call(uint32_t code, void* data, int32_t as) {
    int32_t error = 0;
    // A nonzero "as" makes the call in another session's name, which is how a caller is added to a
    // conference it does not own. The error code is dropped; the return value is what callers
    // judge by.
    return sysCall_(scenarioIndex_, as != 0 ? as : id_, code, data, 0, 0, &error);
}

// Runs without the session's lock, so node, phrase and texts come from the action and not from the
// current state, which may have moved on. value carries back a timer or conference number and is
// left alone by the other operations.
int32_t Session::Execute(const Action& action, uint32_t& value) {
    switch (action.op) {
    case Op::Answer:
    case Op::SwitchOff:
    case Op::Release: {
        auto rec = NewRecord<VarnCmdChannel>();
        rec.Node = action.node;
        const uint32_t code = action.op == Op::Answer      ? VARN_SYS_CHANNEL_ON
                              : action.op == Op::SwitchOff ? VARN_SYS_CHANNEL_OFF
                                                           : VARN_SYS_RELEASE_CHANNEL;
        return Call(code, &rec);
    }
    case Op::Play: {
        auto rec = NewRecord<VarnCmdChannel>();
        rec.Node = action.node;
        const Phrase& p = *action.phrase;
        for (uint8_t i = 0; i < p.count; ++i) rec.Voice[i] = p.ids[i];
        // The end mark follows the last phrase: three ids put it in Voice[3]. A phrase that fills
        // the field has no place for it and goes without.
        if (p.count < VARN_VOICE_VALUES) rec.Voice[p.count] = VARN_VOICE_END;
        rec.PlayOnes = playOnes_ ? 1 : 0;
        return Call(VARN_SYS_PLAY_PHRASE, &rec);
    }
    case Op::SetTimer:
    case Op::KillTimer: {
        auto rec = NewRecord<VarnCmdTimer>();
        if (action.op == Op::SetTimer) {
            rec.Interval = action.value;
            int32_t r = Call(VARN_SYS_SET_TIMER, &rec);
            // The engine puts the new timer's number into the record; TimerSet gets it through
            // value.
            value = rec.TimerID;
            return r;
        }
        rec.TimerID = action.value;
        return Call(VARN_SYS_KILL_TIMER, &rec);
    }
    case Op::NodeRequest: {
        auto rec = NewRecord<VarnCmdNodeRequest>();
        // Our own id comes back in the answer, where the outbound scenario compares it before
        // believing the result.
        rec.ObjectACT = static_cast<uint32_t>(id_);
        rec.Async = 1;  // the answer comes as a message; never wait on the engine's threads
        rec.Node = -1;
        FillNodeRequest(rec);
        return Call(VARN_SYS_NODE_REQUEST, &rec);
    }
    case Op::Dial: {
        auto rec = NewRecord<VarnCmdDial>();
        FillDial(rec);
        // Set after FillDial, so the node of the action holds whatever the scenario filled in.
        rec.Node = action.node;
        return Call(VARN_SYS_DIAL, &rec);
    }
    case Op::Log:
    case Op::ConfigText: {
        // Log text: the text at offset 12, zero-terminated. Configuration text: from offset 4 on.
        const size_t at = action.op == Op::Log ? VARN_LOG_TEXT_OFFSET : 4;
        std::string rec(at + action.text.size() + 1, '\0');
        std::memcpy(rec.data() + at, action.text.data(), action.text.size());
        // The log record counts its terminator and the configuration text does not: "abc" makes a
        // log record of 12 + 3 + 1 = 16 bytes with length 16, and a configuration record of 8
        // bytes with length 7.
        uint32_t length = static_cast<uint32_t>(action.op == Op::Log ? rec.size() : rec.size() - 1);
        std::memcpy(rec.data(), &length, sizeof(length));
        return Call(action.op == Op::Log ? VARN_SYS_LOG_TEXT : VARN_SYS_CONFIG_TEXT, rec.data());
    }
    case Op::PluginMessage: {
        // The plugin message record: the plugin's name in its 61-byte field, the text as data.
        std::string rec(VARN_PLUGIN_MESSAGE_HEADER + action.text.size(), '\0');
        VarnPluginMessageRec head;
        std::memset(&head, 0, sizeof head);
        head.Size = static_cast<uint32_t>(rec.size());
        // A name as long as the field is copied without a terminator, a longer one is cut; behind
        // a shorter one the zeros of the memset remain.
        std::memcpy(head.PluginName, reportPlugin_.data(), std::min(reportPlugin_.size(), sizeof head.PluginName));
        head.DataLength = static_cast<int32_t>(action.text.size());
        head.DataOffset = VARN_PLUGIN_MESSAGE_HEADER;
        std::memcpy(rec.data(), &head, sizeof head);
        std::memcpy(rec.data() + VARN_PLUGIN_MESSAGE_HEADER, action.text.data(), action.text.size());
        return Call(VARN_SYS_PLUGIN_MESSAGE, rec.data());
    }
    case Op::Destroy:
        return Call(VARN_SYS_SESSION_DESTROY, nullptr);
    case Op::Redirect: {
        auto rec = NewRecord<VarnRedirectRec>();
        rec.TextOffset = VARN_REDIRECT_TEXT_OFFSET;
        rec.Node = action.node;
        rec.Reserved1 = -1;
        rec.TargetService = action.service;
        rec.TargetScenario = static_cast<int32_t>(action.value);
        rec.SourceSession = -1;
        // Inside the service the fixed record is enough, as the scenario is already in
        // TargetScenario.
        if (action.service == VARN_REDIRECT_INTERNAL) return Call(VARN_SYS_REDIRECT, &rec);
        // Another service reads the scenario it is offered from the offer's text, which the service
        // takes from InCall.Redirector.About.
        const std::string text = RedirectAboutText("ScenarioID=" + std::to_string(static_cast<int32_t>(action.value)));
        std::string bytes(sizeof rec + text.size(), '\0');
        // The text goes right behind the fixed record, and Length has to cover both.
        rec.Length = static_cast<uint32_t>(bytes.size());
        rec.TextLength = static_cast<uint32_t>(text.size());
        std::memcpy(bytes.data(), &rec, sizeof rec);
        std::memcpy(bytes.data() + sizeof rec, text.data(), text.size());
        return Call(VARN_SYS_REDIRECT, bytes.data());
    }
    case Op::HandOver: {
        auto rec = NewRecord<VarnRedirectHandoverRec>();
        rec.Accept = 1;
        rec.SessionID = static_cast<int32_t>(action.value);
        return Call(VARN_SYS_REDIRECT_HANDOVER, &rec);
    }
    case Op::CallRecord:
        // 0 means the library took the message, and OnMessage relies on that to know an answer is
        // due.
        return callRecord_.Send(static_cast<int32_t>(action.value), action.node, action.text, action.cause) ? 0 : 1;
    case Op::Conference: {
        // The header, then the member nodes right after it.
        std::vector<unsigned char> rec(sizeof(VarnCmdConference) + 4 * action.nodes.size(), 0);
        VarnCmdConference head = NewRecord<VarnCmdConference>();
        // Four bytes a node: two members make the record 8 bytes longer than its header.
        head.Length = static_cast<uint32_t>(rec.size());
        head.Conference = action.conference;
        head.Operation = static_cast<uint8_t>(action.value);
        head.MemberCount = static_cast<uint32_t>(action.nodes.size());
        head.MembersOffset = sizeof(VarnCmdConference);
        std::memcpy(rec.data(), &head, sizeof(head));
        if (!action.nodes.empty())
            std::memcpy(rec.data() + sizeof(head), action.nodes.data(), 4 * action.nodes.size());
        int32_t r = Call(VARN_SYS_CONFERENCE, rec.data(), action.as);
        // The engine writes into the buffer, not into head, so the header is copied back to read
        // the conference number.
        std::memcpy(&head, rec.data(), sizeof(head));
        value = static_cast<uint32_t>(head.Conference);
        return r;
    }
    case Op::ServerCommand: {
        auto rec = NewRecord<VarnCmdServerCommand>();
        rec.Operation = static_cast<uint8_t>(action.value);
        return Call(VARN_SYS_SERVER_COMMAND, &rec);
    }
    }
    return 0;
}

void Session::TimerSet(const Action& action, uint32_t timerId, Plan& plan) {
    if (timerId == 0) return;
    // The step must still be the one that asked, and the request must not have been withdrawn. If
    // the timer was set in WaitDigit and the key arrived before the call returned, the new timer
    // is killed instead of firing into a later step.
    if (step_ == action.owner && timerPending_) {
        timerId_ = timerId;
        timerPending_ = false;
    } else {
        // The session moved on (or the timer already fired) before SetTimer returned.
        plan.push_back({Op::KillTimer, -1, nullptr, timerId});
    }
}

// Empty defaults for scenarios that neither request a node nor dial; the outbound one overrides
// both.
void Session::FillNodeRequest(VarnCmdNodeRequest&) const {}
void Session::FillDial(VarnCmdDial&) const {}

// The order of the plan matters: the end of the record goes before Destroy, because sending it
// sets endSent_, which decides whether Destroy has to wait. Once step_ is Ended, OnMessage drops
// further messages except tariff answers.
void Session::Finish(Plan& plan, const char* why, int32_t cause) {
    Ending(plan);
    Log(plan, why);
    // A call that was handed over or already released has node_ at -1, so nothing is released
    // here.
    if (ValidNode(node_)) plan.push_back({Op::Release, node_});
    Action end{Op::CallRecord, node_, nullptr, VARN_TAR_KIND_CALL_ENDED};
    end.cause = cause;
    plan.push_back(end);
    step_ = Step::Ended;
    plan.push_back({Op::Destroy});
}

void Session::RecordAnswered(int32_t kind, std::string line, Plan& plan) {
    if (!line.empty()) Log(plan, std::move(line));
    if (kind != VARN_TAR_KIND_CALL_ENDED) return;
    // Noted even if the Destroy has not been reached yet; it then finds the answer in and does not
    // wait.
    endAnswered_ = true;
    if (step_ != Step::WaitRecord) return;
    StopTimer(plan);
    // Back from WaitRecord to Ended, so that messages arriving before the Destroy is carried out
    // are dropped again.
    step_ = Step::Ended;
    plan.push_back({Op::Destroy});
}

void Session::RecordWaitStep(uint32_t code, intptr_t record, Plan& plan) {
    VarnTimerRec rec;
    const bool timeUp = code == VARN_MSG_TIMER && ReadRecord(record, rec) && OurTimer(rec.TimerID);
    if (!timeUp && code != VARN_MSG_END_SESSION_REQUEST) return;  // the call is over: nothing else matters
    if (timeUp) {
        timerId_ = 0;
        timerPending_ = false;
    } else {
        StopTimer(plan);
    }
    // Without this the Destroy queued below would find the answer outstanding and start another
    // wait.
    endAnswered_ = true;  // given up on: the session ends now
    Log(plan, Format("the end of the call's detail record not answered by the tariff library %s; it may still be written",
                     timeUp ? Format("within %u ms", kRecordWaitMs).c_str() : "before the end of the session"));
    step_ = Step::Ended;
    plan.push_back({Op::Destroy});
}

constexpr uint32_t kHangUpWaitMs = 5000;

// Switches the line off and then waits for its end to be reported, at most kHangUpWaitMs, before
// finishing. Without a node there is no line to wait for and the session finishes at once.
void Session::HangUp(Plan& plan) {
    if (!ValidNode(node_)) return Finish(plan, "done");
    // StartTimer overwrites timerId_, so a timer still running has to be killed before its number
    // is lost.
    StopTimer(plan);
    plan.push_back({Op::SwitchOff, node_});
    // Must come before StartTimer, which stamps the timer with the current step; under the old one
    // TimerSet would kill it.
    step_ = Step::HangingUp;
    StartTimer(plan, kHangUpWaitMs);
}

// True when the message is used up. Scenarios ask here first; a request to end the session or for
// a report gives false and goes on to their own switch.
bool Session::HangUpStep(uint32_t code, intptr_t record, Plan& plan) {
    if (step_ != Step::HangingUp) return false;
    if (code == VARN_MSG_TIMER) {
        VarnTimerRec rec;
        if (ReadRecord(record, rec) && OurTimer(rec.TimerID)) {
            timerId_ = 0;
            timerPending_ = false;
            // The line's end was not reported in time, and the session finishes all the same.
            Finish(plan, "done");
        }
        // A timer that is not ours is swallowed too, so no scenario step sees it while hanging up.
        return true;
    }
    if (IsLineEnd(code) && OurNode(NodeOfEvent(code, record))) {
        StopTimer(plan);
        Finish(plan, "done");
        return true;
    }
    return false;
}

// True when the call is being answered. False leaves nothing for the scenario to add: either the
// message did not apply, or there was no node and the session has been finished here.
bool Session::AnswerCall(intptr_t record, Plan& plan) {
    VarnIncomingCallRec rec;
    if (step_ != Step::WaitCall || !ReadRecord(record, rec)) return false;
    // The node of the record wins over one set by the scenario's parameters, which serves when the
    // record names none.
    if (ValidNode(rec.Node)) node_ = rec.Node;
    if (!ValidNode(node_)) {
        Finish(plan, "no node for the call", kCauseNoCircuit);
        return false;
    }
    // Both fields are printed with %s below, so the last byte is forced to zero in case the text
    // fills the field.
    rec.CalledNumber[sizeof(rec.CalledNumber) - 1] = '\0';
    rec.Root[sizeof(rec.Root) - 1] = '\0';
    Log(plan, Format("call on node %d, number \"%s\", route \"%s\"", node_, rec.CalledNumber, rec.Root));
    plan.push_back({Op::CallRecord, node_, nullptr, VARN_TAR_KIND_CALL_STARTED, rec.CalledNumber});
    plan.push_back({Op::Answer, node_});
    step_ = Step::Answering;
    return true;
}

void Session::Log(Plan& plan, std::string text) const {
    // Formatted before the next line moves the text away. The plugin gets the text without the
    // prefix.
    plan.push_back({Op::Log, -1, nullptr, 0, Format("IVR %s Ses=%d: %s", Name(), id_, text.c_str())});
    if (!reportPlugin_.empty()) plan.push_back({Op::PluginMessage, -1, nullptr, 0, std::move(text)});
}

// The timer's number is not known until the queued call has been made; until then timerPending_
// stands for it. The step at this moment goes along as the owner, so set step_ first.
void Session::StartTimer(Plan& plan, uint32_t ms) {
    timerId_ = 0;
    timerPending_ = true;
    plan.push_back({Op::SetTimer, -1, nullptr, ms, {}, step_});
}

void Session::StopTimer(Plan& plan) {
    if (timerId_ != 0) plan.push_back({Op::KillTimer, -1, nullptr, timerId_});
    timerId_ = 0;
    timerPending_ = false;  // a SetTimer still under way is killed when it returns
}

void Session::Report(Plan& plan) const {
    plan.push_back({Op::ConfigText, -1, nullptr, 0,
                    Format("IVR %s Ses=%d, Node=%d, Step=%s", Name(), id_, node_, StepName(step_))});
}

// ---- Greeting ----

GreetingSession::GreetingSession(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall,
                                 const GreetingSettings& settings, const ParamText& params)
    : Session(id, scenarioIndex, sysCall), settings_(settings) {
    playOnes_ = settings_.playOnes;
    if (ValidNode(settings_.node)) node_ = settings_.node;
    // One walk of the text, which holds every variable of the call, for both.
    const std::string_view keys[] = {"InCall.AON", "TariffDriver"};
    // Filled in the order of keys: values[0] is the calling number, values[1] the driver, which is
    // 0 when the parameter is missing.
    std::optional<std::string_view> values[2];
    params.Find(keys, values, 2);
    aon_ = std::string(values[0].value_or(""));
    callRecord_.Configure(static_cast<int32_t>(ParamText::NumberOf(values[1], 0)), aon_, Format("IVR %s Ses=%d", Name(), id_));
}

constexpr uint32_t kHeldWaitMs = 1000;

// Has to be called before the message that announces the redirected call, which Decide ignores
// unless takenOver_ is set. A source above 0 is a session whose call must still be asked for;
// otherwise the node is already ours.
void GreetingSession::TakeOver(int32_t node, int32_t sourceSession) {
    node_ = node;
    takenOver_ = true;
    sourceSession_ = sourceSession;
}

void GreetingSession::StartGreeting(Plan& plan) {
    step_ = Step::Greeting;
    // No phrase means no held report to mark its end, so the step goes on directly. PhraseEnded
    // looks at step_, hence the assignment above.
    if (settings_.greeting.Empty()) return PhraseEnded(plan);
    Play(plan, settings_.greeting);
}

// An answered call goes from WaitCall through Answering, Greeting and WaitDigit to Transferring or
// Closing. A call taken over skips the answering and may pass through WaitHeld.
void GreetingSession::Decide(uint32_t code, intptr_t record, Plan& plan, int32_t&) {
    if (HangUpStep(code, record, plan)) return;
    switch (code) {
    case VARN_MSG_REDIRECTED_CALL_OPENED: {
        if (!takenOver_ || step_ != Step::WaitCall || !ValidNode(node_)) return;
        if (sourceSession_ > 0) {
            Log(plan, Format("call on node %d taken over from session %d", node_, sourceSession_));
            // Asks for the call of that session; the source's number travels in value and Execute
            // puts it into the record.
            Action accept{Op::HandOver};
            accept.value = static_cast<uint32_t>(sourceSession_);
            plan.push_back(accept);
        } else {
            Log(plan, Format("call on node %d taken over from another service (AON \"%s\")", node_,
                             aon_.c_str()));
            // The node has just come over: the report of its held line follows, and a phrase
            // started before it would take that report for its own end. Should the report have
            // come before this session, a short wait stands in for it.
            step_ = Step::WaitHeld;
            return StartTimer(plan, kHeldWaitMs);
        }
        return StartGreeting(plan);
    }
    case VARN_MSG_REDIRECT_HANDOVER: {
        VarnRedirectHandoverRec rec;
        if (step_ != Step::Transferring || !ReadRecord(record, rec)) return;
        if (rec.Accept) {
            node_ = -1;  // the call is someone else's now: nothing of ours to release
            return Finish(plan, "call handed over");
        }
        // The call is still ours, so the caller hears the phrase for an invalid choice and the
        // session closes.
        Log(plan, "transfer refused");
        return CloseWith(plan, settings_.invalid);
    }
    case VARN_MSG_ONCALL:
        AnswerCall(record, plan);
        return;
    case VARN_MSG_ONHOLD:
    case VARN_MSG_ONANSWER: {
        VarnNodeRec rec;
        if (!ReadRecord(record, rec) || !OurNode(rec.Node)) return;
        if (step_ == Step::WaitHeld) {
            StopTimer(plan);
            return StartGreeting(plan);
        }
        if (step_ == Step::Answering) {
            // The line is ours and held: the greeting can start.
            step_ = Step::Greeting;
            plan.push_back({Op::CallRecord, node_, nullptr, VARN_TAR_KIND_CALL_ANSWERED});
            if (settings_.greeting.Empty()) return PhraseEnded(plan);
            return Play(plan, settings_.greeting);
        }
        // Held again after a phrase: the phrase is over.
        if (code == VARN_MSG_ONHOLD && (step_ == Step::Greeting || step_ == Step::Closing)) PhraseEnded(plan);
        return;
    }
    case VARN_MSG_ONDTMF: {
        VarnDigitRec rec;
        // Values of 0 and below are dropped because 0 in earlyDigit_ means that no key was
        // pressed.
        if (!ReadRecord(record, rec) || rec.Kind != 1 || !OurNode(rec.Node) || rec.Value <= 0) return;
        if (step_ == Step::Greeting) {
            // The first key pressed during the greeting is kept and later ones are lost: 2
            // followed by 5 chooses 2 once the greeting has ended.
            if (earlyDigit_ == 0) earlyDigit_ = rec.Value;
        } else if (step_ == Step::WaitDigit) {
            StopTimer(plan);
            Choose(plan, rec.Value);
        }
        return;
    }
    case VARN_MSG_TIMER: {
        VarnTimerRec rec;
        if (!ReadRecord(record, rec) || !OurTimer(rec.TimerID)) return;
        if (step_ == Step::WaitHeld) {
            timerId_ = 0;
            timerPending_ = false;
            return StartGreeting(plan);
        }
        if (step_ != Step::WaitDigit) return;
        timerId_ = 0;
        timerPending_ = false;
        Log(plan, Format("no digit within %u ms", settings_.digitTimeoutMs));
        return CloseWith(plan, settings_.timeout);
    }
    case VARN_MSG_END_SESSION_REQUEST:
        return Finish(plan, "end of session requested");
    case VARN_MSG_SESSION_REPORT_REQUEST:
        return Report(plan);
    default:
        if (IsLineEnd(code) && OurNode(NodeOfEvent(code, record))) Finish(plan, EndReason(code), EndCause(code));
        return;
    }
}

// What comes next depends on the step: after a closing phrase the line is hung up, after the
// greeting an early key is used at once or the wait for one begins.
void GreetingSession::PhraseEnded(Plan& plan) {
    if (step_ == Step::Closing) return HangUp(plan);
    if (earlyDigit_ != 0) return Choose(plan, earlyDigit_);
    step_ = Step::WaitDigit;
    StartTimer(plan, settings_.digitTimeoutMs);
}

void GreetingSession::StartTransfer(Plan& plan, const Transfer& t) {
    // Set before the redirect is queued: the answer to it, or a refusal seen by AfterCall, counts
    // in this step alone.
    step_ = Step::Transferring;
    Action redirect{Op::Redirect, node_};
    redirect.service = t.service;
    redirect.value = static_cast<uint32_t>(t.scenario);
    plan.push_back(redirect);
}

void GreetingSession::AfterCall(const Action& action, int32_t result, Plan& plan) {
    // Result 2 means the redirect is under way and VARN_MSG_REDIRECT_HANDOVER will decide it. The
    // step is checked because the caller may have hung up during the call.
    if (action.op != Op::Redirect || step_ != Step::Transferring || result == 2) return;
    Log(plan, Format("transfer not started (result %d)", result));
    CloseWith(plan, settings_.invalid);
}

void GreetingSession::Choose(Plan& plan, int32_t digit) {
    int slot = OptionIndex(digit);
    // A transfer wins over a phrase set for the same key. The test for a negative slot has to come
    // first, as the cast would turn -1 into a huge index.
    if (slot >= 0 && settings_.transfers[static_cast<size_t>(slot)].set) {
        const Transfer& t = settings_.transfers[static_cast<size_t>(slot)];
        const char shown = kOptionKeys[static_cast<size_t>(slot)];
        if (t.service == -1)
            Log(plan, Format("digit '%c' (%d): transfer to scenario %d", shown, digit, t.scenario));
        else
            Log(plan, Format("digit '%c' (%d): transfer to service %d, scenario %d", shown, digit, t.service,
                             t.scenario));
        return StartTransfer(plan, t);
    }
    bool known = slot >= 0 && !settings_.options[static_cast<size_t>(slot)].Empty();
    char shown = slot >= 0 ? kOptionKeys[static_cast<size_t>(slot)] : '?';
    Log(plan, Format("digit '%c' (%d)%s", shown, digit, known ? "" : ": no such option"));
    // An unknown key and an option without a phrase are treated alike: the caller hears the
    // invalid phrase.
    CloseWith(plan, known ? settings_.options[static_cast<size_t>(slot)] : settings_.invalid);
}

void GreetingSession::CloseWith(Plan& plan, const Phrase& phrase) {
    // In this step the next held report means the phrase is over, and PhraseEnded hangs up.
    step_ = Step::Closing;
    if (phrase.Empty()) return HangUp(plan);
    Play(plan, phrase);
}

// ---- Outbound ----

OutboundSession::OutboundSession(int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, const ParamText& params)
    : Session(id, scenarioIndex, sysCall), settings_(ReadOutboundSettings(params)) {
    playOnes_ = settings_.playOnes;
    // From here on Log also sends its lines to this plugin, if one is named.
    reportPlugin_ = settings_.reportPlugin;
    step_ = Step::WaitStart;
}

void OutboundSession::FillNodeRequest(VarnCmdNodeRequest& rec) const {
    rec.AONIndex = settings_.aonIndex;
    rec.Category = settings_.category;
    PutText(rec.NUMBER, settings_.number);
    rec.TakeOnly = 1;  // we dial ourselves once the node is ours
    PutText(rec.NAMEDGROUP, settings_.namedGroup);
}

void OutboundSession::FillDial(VarnCmdDial& rec) const {
    rec.AONIndex = settings_.aonIndex;
    rec.Category = settings_.category;
    PutText(rec.Number, settings_.number);
}

// Goes from WaitStart through Requesting and Dialling to Announcing. Setting result to 1 refuses a
// node that is offered.
void OutboundSession::Decide(uint32_t code, intptr_t record, Plan& plan, int32_t& result) {
    if (HangUpStep(code, record, plan)) return;
    switch (code) {
    case VARN_MSG_REDIRECTED_CALL_OPENED:
        if (step_ != Step::WaitStart) return;
        Log(plan, Format("calling \"%s\"", settings_.number.c_str()));
        step_ = Step::Requesting;
        // Queued before the node request on purpose: TimerSet keeps the timer only while the step
        // is still Requesting, and a node taken first would move it to Dialling. The one timer
        // then covers both steps; 0 sets no limit.
        if (settings_.callTimeoutMs > 0) StartTimer(plan, settings_.callTimeoutMs);
        plan.push_back({Op::NodeRequest});
        return;
    case VARN_MSG_NODE_REQUEST_ANSWER: {
        VarnCmdNodeRequest rec;
        if (!ReadRecord(record, rec) || rec.ObjectACT != static_cast<uint32_t>(id_) || step_ != Step::Requesting)
            return;
        // The formatted text is a temporary that lives until Finish returns, which is enough
        // because Log makes its own string of it.
        if (rec.Result != 0)
            return Finish(plan, Format("node request failed, error 0x%X", static_cast<unsigned>(rec.Error)).c_str(),
                          kCauseNoCircuit);
        // Granted is not yet taken: dialling waits for VARN_MSG_ONTAKEN.
        Log(plan, Format("node %d granted", rec.Node));
        return;
    }
    case VARN_MSG_ONTAKEN: {
        VarnNodeRec rec;
        bool ok = ReadRecord(record, rec) && ValidNode(rec.Node);
        // Must come before the refusal below, or a second report of our own node would make the
        // engine free the line we are dialling on.
        if (ok && step_ == Step::Dialling && rec.Node == node_) return;  // repeated report
        if (!ok || step_ != Step::Requesting) {
            result = 1;  // not wanted: the engine frees the node
            return;
        }
        node_ = rec.Node;
        Log(plan, Format("node %d taken, dialling", node_));
        step_ = Step::Dialling;
        plan.push_back({Op::Dial, node_});
        return;
    }
    case VARN_MSG_ONANSWER: {
        VarnNodeRec rec;
        if (!ReadRecord(record, rec) || !OurNode(rec.Node) || step_ != Step::Dialling) return;
        // The call timeout is for reaching an answer and must not cut the announcement short.
        StopTimer(plan);
        step_ = Step::Announcing;
        if (settings_.announce.Empty()) return Finish(plan, "answered");
        Log(plan, "answered, announcing");
        return Play(plan, settings_.announce);
    }
    case VARN_MSG_ONHOLD: {
        VarnNodeRec rec;
        // The line is held again when the announcement has ended, so this is the time to hang up.
        if (ReadRecord(record, rec) && OurNode(rec.Node) && step_ == Step::Announcing) {
            Log(plan, "announcement played");
            HangUp(plan);
        }
        return;
    }
    case VARN_MSG_TIMER: {
        VarnTimerRec rec;
        if (!ReadRecord(record, rec) || !OurTimer(rec.TimerID)) return;
        if (step_ != Step::Requesting && step_ != Step::Dialling) return;
        timerId_ = 0;
        timerPending_ = false;
        return Finish(plan, Format("no answer within %u ms", settings_.callTimeoutMs).c_str(), kCauseNoAnswer);
    }
    case VARN_MSG_END_SESSION_REQUEST:
        return Finish(plan, "end of session requested");
    case VARN_MSG_SESSION_REPORT_REQUEST:
        return Report(plan);
    default:
        if (IsLineEnd(code) && OurNode(NodeOfEvent(code, record))) Finish(plan, EndReason(code), EndCause(code));
        return;
    }
}

// The two calls report success differently: 2 for the node request, which is answered later, and 0
// for the dial. The step is checked because a message handled during the call may already have
// moved the session on or ended it.
void OutboundSession::AfterCall(const Action& action, int32_t result, Plan& plan) {
    if (action.op == Op::NodeRequest && result != 2 && step_ == Step::Requesting)
        Finish(plan, Format("node request not sent (result %d)", result).c_str(), kCauseResourceUnavailable);
    else if (action.op == Op::Dial && result != 0 && step_ == Step::Dialling)
        Finish(plan, "dialling refused", kCauseRejected);
}

}  // namespace ivr
