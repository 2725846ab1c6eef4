// The channel sessions table: slots, session identifiers, the event cache, log lines, link loss.
#include "engine/tests/engine_test_support.h"

#include "engine/event_records.h"
#include "sdk/varn_messages.h"

namespace varn::testing {
namespace {

using TableTest = EngineTest;

// The brackets after the name appear when there are parameters or a result, so a bare name stays
// "Call" while a result without parameters gives "X()->FAIL". Details follow the result in
// brackets of their own, and the comment comes last after two slashes.
TEST(LogLineTest, PartsLeftOutWhenEmpty) {
    struct Case {
        std::vector<std::string_view> parts;  // Tag, Name, Params, Result, Details, Comment
        std::string line;
    } cases[] = {
        {{"Node=5", "AutoOpenSession", "", "OK", "Ses=7, Scenario=\"Main\"", ""},
         "[Node=5] AutoOpenSession()->OK(Ses=7, Scenario=\"Main\")"},
        {{"Node=1", "CallParams", "AONindex=2, N_Scenario=3", "", "", ""}, "[Node=1] CallParams(AONindex=2, N_Scenario=3)"},
        {{"Node=1", "Call", "", "", "", ""}, "[Node=1] Call"},
        {{"Node=1", "X", "", "FAIL", "", "why"}, "[Node=1] X()->FAIL //why"},
        {{"Ses=2", "X", "a", "FAIL", "d", "c"}, "[Ses=2] X(a)->FAIL(d) //c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeLogLine(c.parts[0], c.parts[1], c.parts[2], c.parts[3], c.parts[4], c.parts[5]), c.line);
}

// The array follows the numeric order of the states, 0 to 8. 9 is the first value past the end and
// 255 the largest a byte can hold. The spelling is compared as it stands, so renaming a state in
// the log text breaks this test.
TEST(StateNameTest, EveryCodeAndUnknown) {
    const char* names[] = {"cssEmpty",        "cssWaitIncomingNode",    "cssProcessIncomingCall",
                           "cssDestroing",    "cssWaitOutgoingNode",    "cssProcessOutgoingCall",
                           "cssWaitFreeNode", "cssWaitIncomingRedirect", "cssWaitOutgoingRedirect"};
    for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(GetStateName(i), names[i]);
    EXPECT_EQ(GetStateName(9), "cssUnknown");
    EXPECT_EQ(GetStateName(255), "cssUnknown");
}

TEST_F(TableTest, SlotsExistOnlyForServedNodesInRange) {
    EXPECT_EQ(Table().GetSession(-1), nullptr);
    // Nodes run from 0 to 7679, so 7680 is the first one out of range.
    EXPECT_EQ(Table().GetSession(7680), nullptr);
    ASSERT_NE(Table().GetSession(7679), nullptr);
    EXPECT_EQ(Table().GetSession(4), nullptr);  // never described

    AddChannel(9, ChannelBytes(9, ""));
    EXPECT_EQ(Table().GetSession(9), nullptr);
    AddChannel(9);
    tChanSession* made = Table().GetSession(9);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->State, cssEmpty);
    EXPECT_EQ(made->AONIndex, -1);
    EXPECT_EQ(made->FreeTick, 0xFFFFFFFFu);

    // A state and a cached event are planted so that the next two descriptions can be told apart:
    // the repeated one must leave them alone, the other must clear them.
    made->State = cssProcessIncomingCall;
    made->Cache.push_back({1, 2, "x"});
    AddChannel(9);  // still served: nothing changes
    EXPECT_EQ(made->State, cssProcessIncomingCall);
    AddChannel(9, ChannelBytes(9, ""));
    // Withdrawing a channel resets its slot in place, so pointers taken earlier, such as made,
    // still point to the live object.
    EXPECT_EQ(Table().GetSession(9), made);  // the object stays
    EXPECT_EQ(made->State, cssEmpty);
    EXPECT_TRUE(made->Cache.empty());
}

// Identifiers count up from 1 and go from the last one back to 1, never through 0, which stands
// for a node without a session.
TEST_F(TableTest, SessionIdentifiersWrapAndSkipOpenOnes) {
    EXPECT_EQ(Table().NewSessionID(), 1);
    EXPECT_EQ(Table().NewSessionID(), 2);
    // The seeded value is itself the next one to be tried, hence 2147483636 is handed out once
    // before the count returns to 1.
    Table().SeedNextSessionID(tChansSessions::kLastSessionID);
    EXPECT_EQ(Table().NewSessionID(), 2147483636);
    EXPECT_EQ(Table().NewSessionID(), 1);
    Session(1).State = cssProcessIncomingCall;
    Table().SetSessionID(1, Session(1), 2);
    // The counter stands at 2 after the wrap, but node 1 was just bound to 2, so 3 comes out.
    EXPECT_EQ(Table().NewSessionID(), 3);  // 2 is in use
    EXPECT_EQ(Table().FindSession(2), &Session(1));
    EXPECT_EQ(Table().NodeOfSession(2), 1);
    EXPECT_EQ(Table().NodeOfSession(0), -1);
    Session(1).State = cssProcessOutgoingCall;  // only incoming-call sessions count
    EXPECT_EQ(Table().FindSession(2), nullptr);
    Table().SeedNextSessionID(2);
    EXPECT_EQ(Table().NewSessionID(), 3);  // but any bound node keeps its identifier in use
    EXPECT_EQ(Table().NodeOfSession(2), -1);
    // The list starts with a stale null entry to show that ListSessions empties it first. It finds
    // node 1 although its state is cssProcessOutgoingCall, which FindSession and NodeOfSession
    // pass over.
    std::vector<tChanSession*> list{nullptr};
    Table().ListSessions(list, 2);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], &Session(1));
}

TEST_F(TableTest, OnlyDtmfDigitsThatAreCachedAreLoggedAsCached) {
    const int32_t id = OfferAndTake(0, kKeeping);
    ASSERT_GT(id, 0);
    Table().SuspendEvents(id);
    // Of 103 digits the cache takes 101, each with its own log line, and the last two are logged
    // as overflow instead.
    for (int i = 0; i < 103; ++i) Table().OnDtmf(0, static_cast<char>('0' + i % 10));
    EXPECT_EQ(Session(0).Cache.size(), 101u);
    // The tag has no closing bracket, so it matches the lines that go on with a digit as well as
    // the overflow lines that end there. The digit is logged as its character code, so '0' reads
    // 48.
    const std::string tag = "[SES_id=" + std::to_string(id) + ", Node=0";
    EXPECT_EQ(log_.Count("SYSTEM: CASHED DTMF DIGIT -> " + tag), 101u);
    EXPECT_TRUE(log_.Has("SYSTEM: CASHED DTMF DIGIT -> " + tag + ", Digit=48]"));
    EXPECT_EQ(log_.Count("SYSTEM: ONDTMF \"Overflow RCASH\" -> " + tag + "]"), 2u);
}

TEST_F(TableTest, CacheHoldsOneHundredAndOneEventsAndReplaysThemInOrder) {
    const int32_t id = OfferAndTake(0, kKeeping);
    ASSERT_GT(id, 0);
    Table().SuspendEvents(id);
    EXPECT_TRUE(log_.Has("SYSTEM: Suspend resource events [Node=0, servID=" + std::to_string(id) + "]"));
    const size_t before = Messages().size();
    // 102 digits against room for 101: the last one, number 101, is dropped with a single overflow
    // line, and nothing reaches the session while caching is on.
    for (int i = 0; i < 102; ++i) Table().OnDigit(0, i);
    EXPECT_EQ(Session(0).Cache.size(), 101u);
    EXPECT_EQ(Messages().size(), before);
    EXPECT_EQ(log_.Count("SYSTEM: ONDIGIT \"Overflow RCASH\" -> [SES_id=" + std::to_string(id) + ", Node=0]"), 1u);

    // While caching, ONOFFLINE is cached and the channel is not released.
    Session(0).Cache.pop_back();
    Table().OnNodeState(0, 0);
    EXPECT_EQ(Session(0).SessionID, id);
    EXPECT_EQ(Session(0).State, cssProcessIncomingCall);
    EXPECT_EQ(Session(0).Cache.back().Code, VARN_MSG_ONOFFLINE);

    Table().ResumeEvents(id);
    EXPECT_FALSE(Session(0).CacheOn);
    EXPECT_TRUE(Session(0).Cache.empty());
    auto replayed = Messages();
    // The 101 messages are digits 0 to 99, each with its value at offset 8 of the record, followed
    // by the offline event 0x10030005 in the last place, as it was cached.
    ASSERT_EQ(replayed.size(), before + 101);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(I32At(RecordBytes(replayed[before + i]), 8), i);
    EXPECT_EQ(replayed.back()["Code"], "0x10030005");
    EXPECT_EQ(log_.Count("SYSTEM: Resume resource events [Node=0, event="), 101u);
    EXPECT_TRUE(log_.Has("SYSTEM: Cash closed [Node=0, servID=" + std::to_string(id) + "]"));
}

// Node 2 is bound to an identifier that has no scenario session behind it. Resuming must still
// drain and close the cache, or the old events would stay on the node.
TEST_F(TableTest, ResumeWithoutScenarioSessionLogsAndDiscards) {
    Table().SetSessionID(2, Session(2), 555);  // no such scenario session
    Table().SuspendEvents(555);
    Table().OnDigit(2, 1);
    Table().ResumeEvents(555);
    // The event code is logged in decimal here: 268632066 is 0x10030002, the digit event cached
    // above.
    EXPECT_TRUE(log_.Has("SYSTEM: Resume resource events [Node=2, event=268632066, servID=555]"));
    EXPECT_TRUE(log_.Has("SYSTEM: Cash closed [Node=2, servID=555]"));
    EXPECT_TRUE(Session(2).Cache.empty());
    Table().ResumeEvents(555);  // an empty cache is closed too
    EXPECT_EQ(log_.Count("SYSTEM: Cash closed [Node=2, servID=555]"), 2u);
}

// The session gets both an offline event and an error event holding 18 at offset 8. The slot and
// the node's owner are then cleared, which the second half relies on: the same node must be free
// to be taken again.
TEST_F(TableTest, ServerLinkLostEndsCallsOnHeldNodes) {
    const int32_t id = OfferAndTake(1, kKeeping);
    ASSERT_GT(id, 0);
    sent_.Clear();
    Table().ServerLinkLost();
    auto offline = Messages("0x10030005");
    ASSERT_EQ(offline.size(), 1u);
    auto errors = Messages("0x1003000C");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(I32At(RecordBytes(errors[0]), 8), 18);
    EXPECT_EQ(Session(1).State, cssEmpty);
    EXPECT_EQ(Session(1).SessionID, 0);
    EXPECT_EQ(Blk().NodeAt(1)->Owner, -1);
    // The next call on that node is accepted again.
    sent_.Clear();
    Table().IncomingCall({.Node = 1, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    EXPECT_EQ(Session(1).State, cssWaitIncomingNode);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"take 1"});
}

// A call waits in cssWaitIncomingNode from the take request until the ownership report arrives. If
// the link drops in between, no session has been opened yet, so nobody is sent a message and only
// the waiting state has to be undone.
TEST_F(TableTest, ServerLinkLostForgetsATakeThatWasNeverAnswered) {
    Table().IncomingCall({.Node = 3, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    ASSERT_EQ(Session(3).State, cssWaitIncomingNode);
    Table().ServerLinkLost();  // before the ownership report of the take
    EXPECT_EQ(Session(3).State, cssEmpty);
    EXPECT_TRUE(Messages().empty());
    // The offer after the reconnection takes the node and opens the session.
    sent_.Clear();
    Table().IncomingCall({.Node = 3, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"take 3"});
    // The report that the node now belongs to this service is what opens the session; the take
    // request alone leaves it waiting.
    Report(3, 1, kOwnId);
    EXPECT_EQ(Session(3).State, cssProcessIncomingCall);
}

TEST_F(TableTest, HardwareStoppedSendsOfflineForHeldNodes) {
    const int32_t id = OfferAndTake(2, kReleasing);
    ASSERT_GT(id, 0);
    Table().HardwareStopped();
    EXPECT_EQ(Messages("0x10030005").size(), 1u);
    // The slot stays in cssWaitFreeNode here, whereas in the lost link tests it goes straight to
    // cssEmpty.
    EXPECT_EQ(Session(2).State, cssWaitFreeNode);
}

TEST_F(TableTest, SystemCallsAreRefusedUntilTheirPartIsThere) {
    int32_t error = 0;
    EXPECT_EQ(tChansSessions::SysCall(0, 12, 0x20030001u, nullptr, 0, 0, &error), 1);
    EXPECT_EQ(error, 0x2000013);
    EXPECT_TRUE(log_.Has("[Ses=12] SysCall(Cmd=0x20030001)->FAIL //not available in this build yet")) << log_.All();
    // A null errorOut must be accepted: the refusal is then told by the return value alone.
    EXPECT_EQ(tChansSessions::SysCall(0, 12, 0x20030001u, nullptr, 0, 0, nullptr), 1);
}

TEST_F(TableTest, TimerAndRecordingNotificationsGoStraightToTheSession) {
    const int32_t id = OfferAndTake(3, kKeeping);
    // With events held back, a message that went through the cache would not show up below, so
    // finding each one at once proves that the cache is bypassed.
    Table().SuspendEvents(id);  // neither kind is ever cached
    Table().OnTimer(id, 77, 3);
    auto timers = Messages("0x10020001");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(RecordBytes(timers[0]), records::Timer(77, 3));
    const struct {
        int32_t kind;
        const char* code;
    } kinds[] = {{1, "0x10060003"}, {2, "0x10060004"}, {3, "0x10060001"}, {4, "0x10060002"}};
    // The codes do not rise with the kinds: 1 and 2 map to the endings 3 and 4, while 3 and 4 map
    // to 1 and 2, so each pair is checked by itself.
    for (const auto& k : kinds) {
        Table().OnRecording(k.kind, 3, 10, 20);
        auto got = Messages(k.code);
        ASSERT_EQ(got.size(), 1u) << k.code;
        EXPECT_EQ(RecordBytes(got[0]), records::Recording(3, 10, 20));
    }
    const size_t all = Messages().size();
    // 5 and 0 lie just outside the known kinds on either side and must produce no message at all.
    Table().OnRecording(5, 3, 1, 1);
    Table().OnRecording(0, 3, 1, 1);
    EXPECT_EQ(Messages().size(), all);
}

TEST_F(TableTest, AutomaticSessionTaskCarriesTheEventName) {
    Table().TimerCallEvent(4);
    std::lock_guard g(tasksLock_);
    ASSERT_EQ(tasks_.size(), 1u);
    WireReader r(tasks_[0]);
    EXPECT_EQ(r.u8(), 4);
    EXPECT_EQ(r.i32(), 4);
    // The reads must keep this order, since each one moves the reader on; separate declarators are
    // evaluated from left to right. The name is found by its offset from the start of the task, so
    // it is cut from the whole buffer and not from the reader's position.
    const uint32_t nameLen = r.u32(), nameOff = r.u32(), parLen = r.u32();
    EXPECT_EQ(tasks_[0].substr(nameOff, nameLen), "Timer Call Event");
    EXPECT_EQ(parLen, 0u);
}

}  // namespace
}  // namespace varn::testing
