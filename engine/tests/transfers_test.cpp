// Redirects and transfers over a real TBLK, the real channel sessions table and the engine's test
// scenario library: internal redirects with the event cache, redirect data, external offers and the
// session messages of both sides, and the messages between sessions.
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/sys_calls.h"
#include "sys_call_engine_test.h"
#include "mainthread/active_rmt_list.h"
#include "sdk/varn_sdk.h"
#include "services/system_timers.h"

namespace varn::testing {
namespace {

// Service ids used both to build the workstation records and as the sender or receiver of session
// messages. SetUp lists kAutomation and kOperator as free and kBusyOperator as busy.
constexpr int32_t kAutomation = 20, kOperator = 30, kBusyOperator = 31;

// Starts from a record of zeros and overwrites parts in place, so the size stays kRecordSize. The
// id sits at byte 0, a second number at byte 4, the type at byte 8 and the busy flag at byte 124;
// id 20 gives 20 and 120. The type must stay under 117 characters or it would run into the flag,
// and its unused tail is zero.
std::string Workstation(int32_t id, std::string_view type, bool busy) {
    std::string rec(TActiveRMTList::kRecordSize, '\0');
    std::string b;
    WireWriter(b).i32(id).i32(100 + id);
    rec.replace(0, 8, b);
    rec.replace(8, type.size(), type);
    rec[124] = busy ? 1 : 0;
    return rec;
}

// The payload is the byte 0x8D followed by the records back to back with no count, so each must be
// a full record long. Tests call it again to change who can be offered a call, and count on the
// earlier list being replaced.
void SetWorkstations(std::initializer_list<std::string> records) {
    std::string payload(1, '\x8D');
    for (const std::string& r : records) payload += r;
    ActiveRMTList().Update(std::move(payload));
}

// Four bytes per value, written by the same WireWriter as the records, so expected payloads can be
// put together by concatenation and compared whole.
std::string Le(int32_t v) {
    std::string s;
    WireWriter(s).i32(v);
    return s;
}

// Server message 17 as the server hands it over: Kind, the sender, the payload.
std::string Incoming(int32_t kind, int32_t sender, std::string_view payload) {
    // There is no leading 17 here. A payload the engine sends reads 17, kind, 1, service and then
    // the body, so its body starts at byte 13, while here the body starts at byte 8.
    return Le(kind) + Le(sender) + std::string(payload);
}

// The leading 8 is the length of the whole payload, counting itself: four bytes of length and four
// of session id.
std::string SessionPayload(int32_t session) { return Le(8) + Le(session); }

// The fixed part is nine four-byte fields, hence 36, which appears first as the record length and
// last as the offset of the text. The text size is at byte 28 and does not count towards the first
// field.
std::string OfferRecord(int32_t source, int32_t scenario, int32_t node, std::string_view text = {}) {
    std::string rec;
    WireWriter(rec).u32(36).i32(source).i32(scenario).i32(node).i32(-1).i32(0).i32(-1)
        .u32(static_cast<uint32_t>(text.size())).u32(36).bytes(text);
    return rec;
}

// Unlike the offer, the length here covers everything: 16 bytes of fields, the text and a closing
// zero of four bytes, so 20 plus the text. A text of 10 characters gives a length of 30, with the
// text at offset 16.
std::string CallData(int32_t source, std::string_view text) {
    std::string rec;
    WireWriter(rec).u32(static_cast<uint32_t>(20 + text.size())).i32(source).u32(static_cast<uint32_t>(text.size()))
        .u32(16).bytes(text).u32(0);
    return rec;
}

class TransferTest : public SysCallEngineTest {
protected:
    // Scenario 6 refuses a redirected call from inside its 0x10010004; scenario 7 fails that message.
    static constexpr int32_t kRefusing = 6, kFailingMessage = 7;
    // Appends to the settings file, so sections already in it stay, and leaves the options
    // themselves alone. Both scenarios use the same library and entry and differ in one key, which
    // selects how a redirected call goes wrong.
    void AdjustOptions(tChansSessions::Options&) override {
        std::ofstream(SettingsFile(), std::ios::binary | std::ios::app)
            << Lib("[Scenario.6]\r\nName=engine_scenario.so|Main\r\nRefuseRedirect=1\r\n")
            << Lib("[Scenario.7]\r\nName=engine_scenario.so|Main\r\nProcessResult=1\r\n");
    }
    // The base fixture is set up first and the workstation list is filled after it. A test that
    // needs other candidates replaces the list itself.
    void SetUp() override {
        SysCallEngineTest::SetUp();
        SetWorkstations({Workstation(kAutomation, "RORUDUZUVUdivozu", false), Workstation(kOperator, "WSService", false),
                         Workstation(kBusyOperator, "WSService", true)});
    }

    // Runs the queued main-thread tasks of redirects.
    void RunTasks() {
        // Takes the whole queue under the lock and runs it after releasing it. A task queued while
        // these run lands in the emptied tasks_ and waits for the next RunTasks, so one call runs
        // just the tasks that were there when it began.
        std::vector<std::string> tasks;
        {
            std::lock_guard g(tasksLock_);
            tasks.swap(tasks_);
        }
        for (const std::string& t : tasks) {
            WireReader r(t);
            // The first byte tells the kind of task; tasks other than 1 are taken off the queue
            // and dropped.
            if (r.u8() != 1) continue;
            // Declarators are initialised from left to right, so sub is read before value. Reading
            // both inside the argument list of the call would leave their order open.
            const int32_t sub = r.i32(), value = r.i32();
            Table().AutoScenarioInRedir(sub, value, r.rest());
        }
    }
    // The text offset equals the record length, so the record carries no text. The target session
    // id is wider than 32 bits on purpose for the checks: 0x123456789 must come out as 4886718345,
    // and a cut to 32 bits would give 591751049.
    static VarnRedirectRec Redirect(int32_t service, int32_t scenario, int32_t node) {
        VarnRedirectRec r{};
        r.Length = sizeof r;
        r.TextOffset = sizeof r;
        r.Node = node;
        r.TarSessionID = 0x123456789LL;
        r.TargetService = service;
        r.TargetScenario = scenario;
        return r;
    }
    // The session messages (17) the engine sent.
    std::vector<std::string> Sent17() {
        std::vector<std::string> out;
        for (const std::string& p : sent_.Sent())
            if (!p.empty() && p[0] == 17) out.push_back(p);
        return out;
    }
    // Looks at autoOpenSessionEx calls, which sessions made by OfferAndTake do not produce, so it
    // finds those opened by redirects. It gives 0 when there is none; in a test with several
    // redirects an older session may still be the last one, so callers compare the id with a
    // session they know to be earlier.
    int32_t NewestSession() {
        auto opened = CallsOf(Calls(), "autoOpenSessionEx");
        return opened.empty() ? 0 : std::stoi(opened.back()["SessionID"]);
    }

};

// Walks one redirect through its checks: no route, no record, then started. A result of 1 means
// refused with a reason in error, and 2 means queued for the main thread, which is why the source
// can still end before RunTasks.
TEST_F(TransferTest, InternalRedirectNeedsItsRouteAndALivingSource) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    VarnRedirectRec rec = Redirect(-1, kReleasing, 0);
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 1);
    EXPECT_EQ(error, 3);
    EXPECT_TRUE(log_.Has("SYSTEM: onDoRedirect (Internal) -> [FAIL - NO ROOT]"));
    // The route is still not there either, yet the error is the one for the record, so a null
    // record is reported ahead of a missing route.
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT, nullptr, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    EXPECT_TRUE(log_.Has("SYSTEM: onDoRedirect (Internal) -> [FAIL - NO PARAMS]"));

    Table().CallManager().AddIntRedirect(kKeeping, kReleasing);
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 2);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(+rec.SourceScenario, kKeeping);  // packed record fields: compared by value
    // Redirect left this field at zero, so the -1 shows that the call writes into the caller's own
    // record.
    EXPECT_EQ(+rec.Transaction, -1);
    EXPECT_TRUE(log_.Has("SYSTEM: onDoRedirect (Internal) -> [SCN_id=1,SRC_SES_id=" + std::to_string(ses) + "]"));
    EXPECT_TRUE(log_.Has("SYSTEM: onDoRedirect (Internal) -> [STARTED]"));
    // The source ends before the main thread gets to the task: nothing is opened.
    EXPECT_EQ(Call(ses, VARN_SYS_SESSION_DESTROY, nullptr, error), 0);
    RunTasks();
    EXPECT_TRUE(CallsOf(Calls(), "autoOpenSessionEx").empty());
}

// Follows one digit through a redirect. Running the task opens the target and holds back the
// source's channel, the digit is cached, and the hand-over decides who owns the channel and
// therefore who gets the digit. The refusing pass uses channel 0 and the accepting pass channel 1,
// so neither starts from the other's state.
TEST_F(TransferTest, EventsWaitForTheHandOverAndARefusalReplaysThemToTheSource) {
    Table().CallManager().AddIntRedirect(kKeeping, kReleasing);
    for (const bool accept : {false, true}) {
        const int32_t node = accept ? 1 : 0;
        const int32_t ses = OfferAndTake(node, kKeeping);
        VarnRedirectRec rec = Redirect(-1, kReleasing, node);
        int32_t error = 0;
        ASSERT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 2);
        RunTasks();
        const int32_t target = NewestSession();
        ASSERT_GT(target, 0);
        auto opened = CallsOf(Calls(), "autoOpenSessionEx");
        EXPECT_NE(opened.back()["Params"].find("InCall.Node=" + std::to_string(node)), std::string::npos);
        // The newest 0x10010004 is the offer of this pass. Byte 46 of its record holds the session
        // that redirected the call, which the target needs to name in its hand-over.
        const std::string redirect = RecordBytes(Messages("0x10010004").back());
        EXPECT_EQ(I32At(redirect, 46), ses);
        EXPECT_EQ(Session(node).TransferSessionID, target);
        EXPECT_TRUE(Session(node).CacheOn);
        EXPECT_TRUE(log_.Has("SYSTEM: Suspend resource events [Node=" + std::to_string(node) +
                             ", servID=" + std::to_string(ses) + "]"));

        // Recorded messages pile up over both passes, so the checks compare with a count taken
        // just before the digit instead of a fixed number.
        const size_t before = Messages("0x10030002").size();
        Table().OnDtmf(node, '7');
        EXPECT_EQ(Messages("0x10030002").size(), before);  // cached

        // The caller of the hand-over is the target, while SessionID names the source. Accept
        // alone differs between the passes.
        VarnRedirectHandoverRec h{};
        h.Length = sizeof h;
        h.Accept = accept;
        h.SessionID = ses;
        Call(target, VARN_SYS_REDIRECT_HANDOVER, &h, error);
        const auto handOvers = Messages("0x10010003");
        ASSERT_FALSE(handOvers.empty());
        // The source hears of the answer in both passes, whether it keeps the call or loses it.
        EXPECT_EQ(std::stoi(handOvers.back()["SessionID"]), ses);
        const auto digits = Messages("0x10030002");
        // One more than before means the cached digit was replayed once, neither lost nor given to
        // both sessions.
        ASSERT_EQ(digits.size(), before + 1);
        EXPECT_EQ(std::stoi(digits.back()["SessionID"]), accept ? target : ses);
        EXPECT_EQ(Session(node).SessionID, accept ? target : ses);
        EXPECT_FALSE(Session(node).CacheOn);
        EXPECT_TRUE(log_.Has("SYSTEM: Cash closed [Node=" + std::to_string(node) + ", servID=" +
                             std::to_string(accept ? target : ses) + "]"));
    }
}

// A target that refuses the call from inside the message that offers it, or fails that message,
// leaves the call with its source, which hears its channel again at once.
TEST_F(TransferTest, ARefusedOrFailedRedirectGivesTheSourceItsEventsBack) {
    // Each case runs on a channel of its own through node. In both the redirect call itself
    // returns 2, since the refusal or failure happens later, while the queued task offers the call
    // to the target.
    const struct {
        int32_t scenario;
        bool handOver;  // the source gets the target's refusal
        bool targetStays;
    } cases[] = {{kRefusing, true, true}, {kFailingMessage, false, false}};
    int32_t node = 0;
    for (const auto& c : cases) {
        Table().CallManager().AddIntRedirect(kKeeping, c.scenario);
        const int32_t ses = OfferAndTake(node, kKeeping);
        VarnRedirectRec rec = Redirect(-1, c.scenario, node);
        int32_t error = 0;
        ASSERT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 2);
        // Counted before RunTasks because the refusing scenario hands over while the task is still
        // running; a count taken afterwards would already include it.
        const size_t handOvers = Messages("0x10010003").size();
        RunTasks();
        const int32_t target = NewestSession();
        // In the second case the first case's target may still be the last one opened. An id above
        // the current source shows that this redirect opened a session of its own.
        ASSERT_GT(target, ses) << c.scenario;
        EXPECT_EQ(Messages("0x10010003").size(), handOvers + (c.handOver ? 1 : 0)) << c.scenario;
        if (c.handOver) {
            EXPECT_EQ(std::stoi(Messages("0x10010003").back()["SessionID"]), ses);
        }
        // The refusing target stays an active session without the call, while the one whose
        // message failed is no longer listed.
        EXPECT_EQ(Table().ActiveSessions().GetSessionEntry(target) != nullptr, c.targetStays) << c.scenario;
        EXPECT_EQ(Session(node).SessionID, ses) << c.scenario;
        EXPECT_FALSE(Session(node).CacheOn) << c.scenario;
        if (!c.targetStays) {
            EXPECT_EQ(Session(node).TransferSessionID, 0) << c.scenario;
        }
        // A digit sent after the redirect has ended must reach the source straight away. This
        // checks live delivery, beyond CacheOn being false.
        const size_t digits = Messages("0x10030002").size();
        Table().OnDtmf(node, '5');
        const auto got = Messages("0x10030002");
        ASSERT_EQ(got.size(), digits + 1) << c.scenario;
        EXPECT_EQ(std::stoi(got.back()["SessionID"]), ses) << c.scenario;
        ++node;
    }
}

// The hand-over names the source of a redirect that waits for the caller; another session named,
// or the right one named by another caller or a second time, is refused and nothing moves.
TEST_F(TransferTest, OnlyTheTargetOfAWaitingRedirectHandsOverAndOnlyToItsSource) {
    // The cases run in order against one waiting redirect. The first three must leave it waiting,
    // or the fourth could not succeed, and the fifth repeats the fourth to show that an answer
    // uses the redirect up.
    Table().CallManager().AddIntRedirect(kKeeping, kReleasing);
    const int32_t ses = OfferAndTake(0, kKeeping);
    const int32_t bystander = OfferAndTake(1, kKeeping);
    VarnRedirectRec rec = Redirect(-1, kReleasing, 0);
    int32_t error = 0;
    ASSERT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 2);
    RunTasks();
    const int32_t target = NewestSession();
    ASSERT_GT(target, bystander);
    const struct {
        int32_t caller, named;
        bool handedOver;
    } cases[] = {
        {target, target, false},    // itself
        {target, bystander, false}, // a session that redirected nothing
        {bystander, ses, false},    // the source, named by a session it did not redirect to
        {target, ses, true},
        {target, ses, false},       // answered already
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so that a refused hand-over is also seen to send the source no
        // message.
        const size_t handOvers = Messages("0x10010003").size();
        VarnRedirectHandoverRec h{};
        h.Length = sizeof h;
        h.Accept = 1;
        h.SessionID = c.named;
        const int32_t result = Call(c.caller, VARN_SYS_REDIRECT_HANDOVER, &h, error);
        const std::string where = std::to_string(c.caller) + " names " + std::to_string(c.named);
        if (c.handedOver) {
            EXPECT_EQ(result, 0) << where;
            EXPECT_EQ(error, 0) << where;
            EXPECT_EQ(Messages("0x10010003").size(), handOvers + 1) << where;
            EXPECT_EQ(Session(0).SessionID, target) << where;
            EXPECT_FALSE(Session(0).CacheOn) << where;
        } else {
            EXPECT_EQ(result, 1) << where;
            EXPECT_EQ(error, VARN_ERR_NOT_REDIRECT_SOURCE) << where;
            EXPECT_TRUE(log_.Has("SYSTEM: onRedirectHandOver -> [FAIL - NO REDIRECT FROM SES_id=" +
                                 std::to_string(c.named) + " TO SES_id=" + std::to_string(c.caller) + "]")) << where;
            EXPECT_EQ(Messages("0x10010003").size(), handOvers) << where;
        }
        // The bystander's channel is checked after each case, including the one where its session
        // was the one named.
        EXPECT_EQ(Session(1).SessionID, bystander) << where;
    }
    // Until the hand-over the source's channel stayed held back.
    EXPECT_TRUE(log_.Has("SYSTEM: Cash closed [Node=0, servID=" + std::to_string(target) + "]"));
}

// Both requests return 2 and are carried through by RunTasks. Data for a session that exists goes
// to that session, while waiting on an unknown one is answered to the caller.
TEST_F(TransferTest, RedirectDataGoesBetweenSessionsAndAnUnknownOneAnswersTheCaller) {
    const int32_t a = OfferAndTake(0, kKeeping);
    const int32_t b = OfferAndTake(1, kKeeping);
    VarnRedirectDataRec d{};
    d.Length = sizeof d;
    d.SessionID = b;
    d.MessageCount = 3;
    int32_t error = 0;
    EXPECT_EQ(Call(a, VARN_SYS_SEND_REDIRECT_DATA, &d, error), 2);
    // The record is reused before RunTasks, yet the first request must still reach b, so a later
    // change to the caller's record must not affect a request already made.
    d.SessionID = 999;
    EXPECT_EQ(Call(a, VARN_SYS_WAIT_REDIRECT_DATA, &d, error), 2);
    RunTasks();
    EXPECT_TRUE(log_.Has("SYSTEM: onRedirectData -> [SES_idSRC=" + std::to_string(b) + ",SES_idDST=" +
                         std::to_string(a) + ",DatMSGCount=3]"));
    EXPECT_TRUE(log_.Has("SYSTEM: onWaitRedirectData -> [SES_idSRC=999,SES_idDST=" + std::to_string(a) + "]"));
    auto data = Messages("0x10010006");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(std::stoi(data[0]["SessionID"]), b);
    // The request named b, but the delivered record has a at byte 8: the receiver sees who sent
    // the data, not its own id.
    EXPECT_EQ(I32At(RecordBytes(data[0]), 8), a);
    auto waits = Messages("0x10010005");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(std::stoi(waits[0]["SessionID"]), a);
    EXPECT_EQ(I32At(RecordBytes(waits[0]), 8), a);
}

// A target service of -2 is met neither by the busy operator nor by the free automation
// workstation, so the call fails, nothing is sent and no transfer is left behind. With -4 the same
// list gives one offer, to kAutomation.
TEST_F(TransferTest, OffersGoToFreeServicesOfTheAskedKindOnly) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    SetWorkstations({Workstation(kBusyOperator, "WSService", true), Workstation(kAutomation, "RORUDUZUVUdivozu", false)});
    VarnRedirectRec rec = Redirect(-2, 9, 0);
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 1);
    EXPECT_EQ(error, 0x2000016);
    EXPECT_TRUE(Sent17().empty());
    EXPECT_FALSE(Table().CallManager().HasTransfer(ses));
    EXPECT_TRUE(log_.Has("SYSTEM: onDoRedirect (External) -> [INFO : to -2 Service]"));
    rec = Redirect(77, 9, 0);  // not listed
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 1);

    rec = Redirect(-4, 9, 0);
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 2);
    EXPECT_EQ(error, 0);
    const auto sent = Sent17();
    ASSERT_EQ(sent.size(), 1u);
    // 17, kind 1, 1, the service, then the 36-byte offer record and its text.
    EXPECT_EQ(sent[0].substr(0, 13), "\x11" + Le(1) + Le(1) + Le(kAutomation));
    // Skips the byte 17 and three four-byte numbers: 1 + 3 * 4 = 13.
    const std::string offer = sent[0].substr(13);
    EXPECT_EQ(I32At(offer, 0), 36);
    EXPECT_EQ(I32At(offer, 4), ses);
    EXPECT_EQ(I32At(offer, 8), 9);
    EXPECT_EQ(I32At(offer, 12), 0);
    EXPECT_EQ(I32At(offer, 24), -1);
    EXPECT_EQ(I32At(offer, 32), 36);
    // The text size at byte 28 must match what really follows the 36 fixed bytes.
    EXPECT_EQ(static_cast<size_t>(I32At(offer, 28)), offer.size() - 36);
    EXPECT_TRUE(Table().CallManager().IsCandidate(ses, kAutomation));
}

// Plays the source's half of an external transfer from offer to end. Two free automation
// workstations are listed so that the accept of one has to cancel the other. The order is offer
// (1), accept (3), call data (4) with a cancel (2) for the loser, then the winner's 5, on which
// the channel is given away.
TEST_F(TransferTest, SourceSideAcceptCallDataHandOverAndEnd) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    SetWorkstations({Workstation(kAutomation, "RORUDUZUVUdivozu", false),
                     Workstation(kAutomation + 1, "RORUDUZUVUdivozu", false)});
    VarnRedirectRec rec = Redirect(-4, 9, 0);
    int32_t error = 0;
    ASSERT_EQ(Call(ses, VARN_SYS_REDIRECT, &rec, error), 2);
    ASSERT_EQ(Sent17().size(), 2u);
    sent_.Clear();

    Table().TransferCommand(Incoming(3, kAutomation + 1, SessionPayload(ses)));
    auto sent = Sent17();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 13), "\x11" + Le(4) + Le(1) + Le(kAutomation + 1));
    const std::string data = sent[0].substr(13);
    // This record's length covers the fields, the text and the closing zeros, as in CallData.
    EXPECT_EQ(static_cast<size_t>(I32At(data, 0)), data.size());
    EXPECT_EQ(I32At(data, 4), ses);
    EXPECT_EQ(I32At(data, 12), 16);
    const std::string text = data.substr(16, static_cast<size_t>(I32At(data, 8)));
    EXPECT_EQ(data.substr(data.size() - 4), std::string(4, '\0'));
    for (std::string_view item : {"TarSessionID=4886718345", "Call0.Node=0", "Call0.Root=R1", "Call0.AONIndex=2",
                                  "Call0.Category=5", "Call0.Phase=1", "InCall.Letter=A", "CallsCount=1"})
        EXPECT_NE(text.find(item), std::string::npos) << item << " in " << text;
    // The other offered service is cancelled.
    EXPECT_EQ(sent[1], "\x11" + Le(2) + Le(1) + Le(kAutomation) + SessionPayload(ses));
    // A second accept changes nothing.
    sent_.Clear();
    Table().TransferCommand(Incoming(3, kAutomation, SessionPayload(ses)));
    EXPECT_TRUE(Sent17().empty());

    // The winner's kind 5 says it has the call data and is ready, and the source now gives the
    // channel up. The owner record naming the new service is looked for among everything sent,
    // since it is a message 7 and not a 17.
    Table().TransferCommand(Incoming(5, kAutomation + 1, SessionPayload(ses)));
    bool handed = false;
    for (const std::string& p : sent_.Sent()) {
        // The size is tested first, so p[0] is read from a payload known to hold bytes. Leaving
        // out the message byte gives Decode the remaining 35.
        auto o = p.size() == 36 && p[0] == 7 ? NodeOwnerRec::Decode(std::string_view(p).substr(1)) : std::nullopt;
        if (o && o->Node == 0 && o->Mode == 5 && o->Cause == kAutomation + 1) handed = true;
    }
    EXPECT_TRUE(handed);
    EXPECT_EQ(Session(0).SessionID, 0);
    auto handOver = Messages("0x10010003");
    ASSERT_EQ(handOver.size(), 1u);
    // Nine bytes: the length 9, an accept byte of 1 and -1 for the session. The explicit count is
    // needed because the literal contains zeros and would otherwise end after its first byte.
    EXPECT_EQ(RecordBytes(handOver[0]), std::string("\x09\0\0\0\x01\xFF\xFF\xFF\xFF", 9));

    // Once the channel is gone, ending the source session sends its own kind 5 to the winner, and
    // with that the transfer is forgotten.
    sent_.Clear();
    EXPECT_EQ(Call(ses, VARN_SYS_SESSION_DESTROY, nullptr, error), 0);
    EXPECT_EQ(Sent17(), std::vector<std::string>{"\x11" + Le(5) + Le(1) + Le(kAutomation + 1) + SessionPayload(ses)});
    EXPECT_FALSE(Table().CallManager().HasTransfer(ses));
}

// The link to the server, answering the first offer with an accept on a thread of its own, as the
// main thread handles a fast service's answer: the offer's send returns only once that accept has
// been dealt with (it has chosen its service, or found nothing to choose), so the answer is
// always back before the sending thread goes on.
class AcceptingLink : public BlkLinkSender {
public:
    AcceptingLink(SentPayloads& sent, tChansSessions& table, int32_t source, int32_t other)
        : sent_(sent), table_(table), source_(source), other_(other) {}
    // A std::thread destroyed while joinable ends the program, and the thread uses this object's
    // members, so the join has to come before they go.
    ~AcceptingLink() override {
        if (accepting_.joinable()) accepting_.join();
    }
    void SendPayload(std::string_view payload) override {
        // The offer is recorded before the accepting thread starts, which puts it ahead of the
        // call data and the cancel in the list the test checks.
        sent_.SendPayload(payload);
        if (accepting_.joinable() || payload.size() <= 13 || payload[0] != 17 || I32At(payload, 1) != 1) return;
        // The service number sits after the byte 17, the kind and one more number: 1 + 4 + 4 = 9.
        // The size test above makes sure that these bytes exist.
        const int32_t service = I32At(payload, 9);
        accepting_ = std::thread([this, service] {
            table_.TransferCommand(Incoming(3, service, SessionPayload(source_)));
            returned_ = true;
        });
        tAutoCallManager& calls = table_.CallManager();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // There are two ways out: the accept's handling has returned, or it has taken effect, seen
        // by the service still being a candidate while the other no longer is. The deadline bounds
        // this wait at 30 seconds.
        while (!returned_ && !(calls.IsCandidate(source_, service) && !calls.IsCandidate(source_, other_)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }

private:
    SentPayloads& sent_;
    tChansSessions& table_;
    int32_t source_, other_;
    // Written by the accepting thread and polled by the sending one, hence atomic.
    std::atomic<bool> returned_{false};
    std::thread accepting_;
};

TEST_F(TransferTest, AnAcceptBackBeforeTheOfferIsSentWinsTheCall) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    SetWorkstations({Workstation(kAutomation, "RORUDUZUVUdivozu", false),
                     Workstation(kAutomation + 1, "RORUDUZUVUdivozu", false)});
    VarnRedirectRec rec = Redirect(-4, 9, 0);
    int32_t error = 0, result = 0;
    {
        // The inner block makes the link's destructor join the accepting thread before Sent17 is
        // read, so whatever that thread sends is already in the list.
        AcceptingLink link(sent_, Table(), ses, kAutomation + 1);
        SetBlkLinkSender(&link);
        result = Call(ses, VARN_SYS_REDIRECT, &rec, error);
    }
    SetBlkLinkSender(&sent_);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(error, 0);
    // The first service is offered the call, accepts at once and gets the call data; the second is
    // cancelled and offered nothing.
    const auto sent = Sent17();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].substr(0, 13), "\x11" + Le(1) + Le(1) + Le(kAutomation));
    EXPECT_EQ(sent[1].substr(0, 13), "\x11" + Le(4) + Le(1) + Le(kAutomation));
    EXPECT_EQ(sent[2], "\x11" + Le(2) + Le(1) + Le(kAutomation + 1) + SessionPayload(ses));
    EXPECT_TRUE(Table().CallManager().IsCandidate(ses, kAutomation));
    EXPECT_FALSE(Table().CallManager().IsCandidate(ses, kAutomation + 1));
}

// Plays the receiving half: an allowed offer is accepted, call data reserves channels under a new
// session id, and the source's kind 5 opens the session. The route must be added first, since an
// offer is checked against direction, service kind and scenario.
TEST_F(TransferTest, TargetSideTakesOverTheCallsAndOpensTheSession) {
    tExtRedirect in;
    in.Direction = 1;
    in.ServiceID = -4;
    in.ScenarioID = kKeeping;
    Table().CallManager().AddExtRedirect(in);
    // Not allowed: an operator workstation offering, and a scenario without a route.
    Table().TransferCommand(Incoming(1, kOperator, OfferRecord(55, kKeeping, 1)));
    Table().TransferCommand(Incoming(1, kAutomation, OfferRecord(55, kReleasing, 1)));
    EXPECT_TRUE(Sent17().empty());
    Table().TransferCommand(Incoming(1, kAutomation, OfferRecord(55, kKeeping, 1)));
    EXPECT_EQ(Sent17(), std::vector<std::string>{"\x11" + Le(3) + Le(1) + Le(kAutomation) + SessionPayload(55)});
    sent_.Clear();

    // Call0 has no Incoming item and is taken as incoming, while Call1 says Incoming=0 and becomes
    // outgoing. Call1 also names its own Root, which must not win over that of Call0.
    const std::string text =
        "CallsCount=2,Call0.Node=1,Call0.Root=Route,Call0.NumberIn=300,Call0.AON=5551234,Call0.AONIndex=3,"
        "Call0.Phase=8,TarSessionID=77,Call1.Node=2,Call1.Incoming=0,Call1.AONIndex=4,Call1.Root=Other,User.X=1";
    Table().TransferCommand(Incoming(4, kAutomation, CallData(55, text)));
    EXPECT_EQ(Sent17(), std::vector<std::string>{"\x11" + Le(5) + Le(1) + Le(kAutomation) + SessionPayload(55)});
    EXPECT_EQ(Session(1).State, cssWaitIncomingRedirect);
    EXPECT_EQ(Session(1).AONIndex, 3);
    EXPECT_EQ(Session(2).State, cssWaitOutgoingRedirect);
    EXPECT_EQ(Session(2).AONIndex, 4);
    EXPECT_EQ(Session(2).Category, -1);
    // The second call is the same caller's: Root, NumberIn and AON of Call0.
    EXPECT_EQ(Session(2).Root, "Route");
    EXPECT_EQ(Session(2).NumberIn, "300");
    EXPECT_EQ(Session(2).AON, "5551234");
    // The id is given out while the call data is handled, before any session opens, and both
    // channels carry it. The later open has to use this same id.
    const int32_t newID = Session(1).SessionID;
    EXPECT_GT(newID, 0);
    EXPECT_EQ(Session(2).SessionID, newID);

    Report(1, 1, kOwnId);
    EXPECT_EQ(Session(1).State, cssProcessIncomingCall);
    // By now the channel has been reported and has left its waiting state; with the source's end
    // message the session is opened, once for both channels.
    Table().TransferCommand(Incoming(5, kAutomation, SessionPayload(55)));
    auto opened = CallsOf(Calls(), "autoOpenSessionEx");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(std::stoi(opened[0]["SessionID"]), newID);
    const std::string& params = opened[0]["Params"];
    for (std::string_view line : {"InCall.Node=1", "InCall.AON=5551234", "InCall.AONIndex=3", "System.Maratory="})
        EXPECT_NE(params.find(line), std::string::npos) << line << " in " << params;
    // RecordBytes reads the field called Record, while this call keeps its bytes under
    // RedirectData, so a copy gets them under the expected name.
    RecordedCall asRecord = opened[0];
    asRecord.Fields["Record"] = opened[0]["RedirectData"];
    const std::string record = RecordBytes(asRecord);
    // The items of Call0 are used up by the record and the InCall parameters, so the count drops
    // from 2 to 1. Call1 keeps its number, and items that belong to no call pass through
    // unchanged.
    const std::string rest = "CallsCount=1,TarSessionID=77,Call1.Node=2,Call1.Incoming=0,Call1.AONIndex=4,Call1.Root=Other,"
                             "User.X=1";
    // The text starts at byte 50, as the field at byte 4 says, and one byte follows it, which
    // makes 51 plus the text.
    EXPECT_EQ(record.size(), 51 + rest.size());
    EXPECT_EQ(I32At(record, 4), 50);
    EXPECT_EQ(record.substr(50, rest.size()), rest);
    EXPECT_EQ(I32At(record, 12), 1);
    EXPECT_EQ(I32At(record, 16), 77);
    EXPECT_EQ(record[29], 1);  // answered
    EXPECT_EQ(I32At(record, 30), 55);
    EXPECT_EQ(I32At(record, 34), -1);
    EXPECT_EQ(I32At(record, 38), -1);
    EXPECT_EQ(I32At(record, 42), kKeeping);
    EXPECT_EQ(I32At(record, 46), -1);
}

// Call data whose count is zero or absent is still answered with kind 5, but reserves no channel,
// even though the text names node 1. The last part reserves one for real and shows that a cancel
// undoes it.
TEST_F(TransferTest, CallDataWithoutCallsStillAnswersAndACancelReleasesTheCalls) {
    tExtRedirect in;
    in.Direction = 1;
    in.ServiceID = kAutomation;
    in.ScenarioID = kKeeping;
    Table().CallManager().AddExtRedirect(in);
    int32_t source = 60;
    for (std::string_view text : {"CallsCount=0,Call0.Node=1", "Call0.Node=1"}) {
        Table().TransferCommand(Incoming(1, kAutomation, OfferRecord(source, kKeeping, 1)));
        // Drops the accept just sent for the offer, so that the comparison below sees the answer
        // to the call data alone.
        sent_.Clear();
        Table().TransferCommand(Incoming(4, kAutomation, CallData(source, text)));
        EXPECT_EQ(Sent17(), std::vector<std::string>{"\x11" + Le(5) + Le(1) + Le(kAutomation) + SessionPayload(source)});
        EXPECT_EQ(Session(1).State, cssEmpty) << text;
        EXPECT_EQ(Session(1).SessionID, 0);
        // Every transfer gets a source of its own, 60 and 61 in the loop and 62 afterwards, so
        // none is mistaken for an earlier one.
        ++source;
    }
    Table().TransferCommand(Incoming(1, kAutomation, OfferRecord(source, kKeeping, 1)));
    Table().TransferCommand(Incoming(4, kAutomation, CallData(source, "CallsCount=1,Call0.Node=1")));
    EXPECT_EQ(Session(1).State, cssWaitIncomingRedirect);
    Table().TransferCommand(Incoming(2, kAutomation, SessionPayload(source)));
    EXPECT_EQ(Session(1).State, cssEmpty);
    EXPECT_EQ(Session(1).SessionID, 0);
    EXPECT_FALSE(Table().CallManager().HasReceiver(source, kAutomation));
}

TEST_F(TransferTest, QueryAnswersTheRootsTheAskerMayUse) {
    tExtRedirect in;
    in.Direction = 1;
    in.ServiceID = kAutomation;
    in.ScenarioID = kKeeping;
    in.RootName = "Main";
    Table().CallManager().AddExtRedirect(in);
    std::string query = Le(20) + Le(44) + Le(0) + Le(0) + Le(-1);
    Table().TransferCommand(Incoming(6, kAutomation, query));
    const std::string text = "\"2=Main\"";
    // The length is 16 bytes of fields, the text and one closing zero: the eight characters of
    // text, quotes included, give 25. The 44 from the query comes back at byte 4, so the asker can
    // match the answer to its question.
    std::string expected = "\x11" + Le(7) + Le(1) + Le(kAutomation) + Le(static_cast<int32_t>(text.size() + 17)) +
                           Le(44) + Le(1) + Le(16) + text + std::string(1, '\0');
    EXPECT_EQ(Sent17(), std::vector<std::string>{expected});
}

TEST_F(TransferTest, MessagesAndChannelsBetweenSessions) {
    const int32_t a = OfferAndTake(0, kKeeping);
    const int32_t b = OfferAndTake(1, kKeeping);
    // A send record is longer than its named fields: the bytes its Length covers exist.
    struct {
        VarnSessionMessageRec Rec{};
        char Rest[7]{};
    } record;
    VarnSessionMessageRec& m = record.Rec;
    m.Length = 24;
    int32_t error = 0;
    struct Case {
        uint8_t Kind;
        int32_t Target;
        int32_t Error;
    } sends[] = {{VARN_SESSION_MESSAGE_SESSION, b, 0}, {VARN_SESSION_MESSAGE_NODE, 1, 0},
                 {VARN_SESSION_MESSAGE_SESSION, 999, 0x1000012}, {VARN_SESSION_MESSAGE_NODE, 5, 0x1000012},
                 {VARN_SESSION_MESSAGE_CONFERENCE, b, 3}, {9, b, 2}};
    // One record serves all the cases, with Kind and Target set anew each time. Two of the six are
    // delivered, and both reach b: once by its session id and once through channel 1, which it
    // holds.
    for (const Case& c : sends) {
        m.Kind = c.Kind;
        m.Target = c.Target;
        Call(a, VARN_SYS_SESSION_MESSAGE, &m, error);
        EXPECT_EQ(error, c.Error) << int(c.Kind) << " " << c.Target;
    }
    auto got = Messages("0x10010009");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::stoi(got[0]["SessionID"]), b);
    EXPECT_EQ(I32At(RecordBytes(got[0]), 4), a);
    m.Length = 20;  // too short
    EXPECT_EQ(Call(a, VARN_SYS_SESSION_MESSAGE, &m, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);

    // A channel held back for a hand-over takes no messages.
    Session(1).CacheOn = true;
    m.Length = 24;
    m.Kind = VARN_SESSION_MESSAGE_NODE;
    m.Target = 1;
    Call(a, VARN_SYS_SESSION_MESSAGE, &m, error);
    EXPECT_EQ(error, 1);
    Session(1).CacheOn = false;

    // This second call takes a shorter record than the first, 17 where 20 was refused above. It
    // moves channel 1 from b, the caller, to a, and a is told with 0x1001000A.
    m.Length = 17;
    m.Kind = VARN_SESSION_MESSAGE_NODE;
    m.Target = 1;
    m.Receiver = a;
    Call(b, VARN_SYS_SESSION_MESSAGE_2, &m, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Session(1).SessionID, a);
    auto handed = Messages("0x1001000A");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(std::stoi(handed[0]["SessionID"]), a);
    // Receiver still names a from the channel hand-over, so the conference calls below hand over
    // to a as well.
    m.Kind = VARN_SESSION_MESSAGE_CONFERENCE;
    m.Target = 555;  // not in the conference of b
    Call(b, VARN_SYS_SESSION_MESSAGE_2, &m, error);
    EXPECT_EQ(error, 0x4000030);
    // With 555 entered under b the same request succeeds. It is also entered under 9, and
    // afterwards a alone is listed, so the hand-over replaces both entries and not just the
    // caller's.
    Table().Conferences().AddMember(555, b);
    Table().Conferences().AddMember(555, 9);
    Call(b, VARN_SYS_SESSION_MESSAGE_2, &m, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Table().Conferences().ConferencesOfSession(555), std::vector<int32_t>{a});
    EXPECT_EQ(Messages("0x1001000A").size(), 2u);
    m.Kind = VARN_SESSION_MESSAGE_NODE;
    m.Receiver = 999;
    Call(b, VARN_SYS_SESSION_MESSAGE_2, &m, error);
    EXPECT_EQ(error, 0x1000012);
}

TEST_F(TransferTest, GarbageSessionMessagesChangeNothing) {
    // Lengths are given explicitly because the literals contain zeros. The inputs are nothing at
    // all, a kind without a sender, an offer claiming 36 bytes with four present, call data with a
    // text size of 0x7FFFFFFF, to which no offset can be added in 32 signed bits, and a query
    // without a body. Where there is a sender it is 20, a listed workstation, so an unknown sender
    // is no reason for refusal.
    for (std::string_view m : {std::string_view(""), std::string_view("\x01\0\0\0", 4),
                               std::string_view("\x01\0\0\0\x14\0\0\0\x24\0\0\0", 12),
                               std::string_view("\x04\0\0\0\x14\0\0\0\x10\0\0\0\x05\0\0\0\xFF\xFF\xFF\x7F\x10", 21),
                               std::string_view("\x06\0\0\0\x14\0\0\0", 8)})
        Table().TransferCommand(m);
    EXPECT_EQ(Session(1).State, cssEmpty);
}

}  // namespace
}  // namespace varn::testing
