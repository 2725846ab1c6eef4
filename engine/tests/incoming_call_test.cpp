// Incoming calls and the node-owner event: the take, the open of the scenario session with its
// variables, the failure paths, releases, outgoing completion and dialling.
#include "engine/tests/engine_test_support.h"

#include "engine/event_records.h"
#include "sdk/varn_messages.h"

namespace varn::testing {
namespace {

using IncomingCallTest = EngineTest;

// Offer and take are separate steps: IncomingCall only stores the call parameters and asks for the
// node, and the scenario session is opened when the owner event reports the take. The fields set
// between the two steps therefore still reach the session.
TEST_F(IncomingCallTest, OfferTakesTheNodeAndOpensTheSessionWithItsVariables) {
    Table().IncomingCall({.Node = 0, .AONIndex = 2, .CallParam1 = 11, .CallParam2 = 21,
                          .ScenarioNumber = kKeeping, .Root = "R1", .SignSpec = 4}, 5);
    EXPECT_TRUE(log_.Has("[Node=0] CallParams(AONindex=2, N_Scenario=2)"));
    EXPECT_EQ(Session(0).State, cssWaitIncomingNode);
    EXPECT_EQ(Session(0).CallParam1, 11);
    EXPECT_EQ(Session(0).CallParam2, 21);
    EXPECT_EQ(Session(0).Root, "R1");
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"take 0"});

    NodeRec* n = Blk().NodeAt(0);
    // The digits are raw byte values 1, 2, 3, not ASCII characters, and must come out as the text
    // "123" in NumberIn, in InCall.NumberIn and in the record.
    n->Digits = std::string("\x01\x02\x03", 3);
    n->AON = "5551234";
    n->CallId = 77;
    // Each line of this text must come back as a session variable with the prefix InCall., so
    // Letter=A becomes InCall.Letter=A.
    n->CallInfoText = "Letter=A\r\nLine=2\r\n";
    // The channel's AON differs from the node's on purpose. The variable InCall.AON takes this one
    // with its blanks trimmed (8123), while the ONCALL record carries the node's 5551234.
    Session(0).AON = " 8123 ";
    Report(0, 1, kOwnId);

    ASSERT_EQ(Session(0).State, cssProcessIncomingCall);
    const int32_t id = Session(0).SessionID;
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(Table().TakenMark(0));
    EXPECT_TRUE(log_.Has("[Node=0] AutoOpenSession()->OK(Ses=1, Scenario=\"Main\")")) << log_.All();
    auto opens = CallsOf(Calls(), "autoOpenSession");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["ScenarioName"], "Main");
    EXPECT_EQ(opens[0]["SysCall"], "1");
    // The whole string is compared, so the order of the variables counts as well as their values:
    // the scenario's own parameter first, then the call-info lines, the call's fields and the
    // system variables.
    EXPECT_EQ(opens[0]["Params"],
              "Greeting=Hi\r\nInCall.Letter=A\r\nInCall.Line=2\r\nInCall.Node=0\r\nInCall.AONIndex=2\r\n"
              "InCall.Category=5\r\nInCall.AON=8123\r\nInCall.NumberIn=123\r\nInCall.CallRootName=R1\r\n"
              "InCall.SignSpec=4\r\nSystem.MaxPINErrors=0\r\nSystem.Maratory=0\r\n");
    EXPECT_EQ(Session(0).NumberIn, "123");

    auto calls = Messages("0x10030001");
    ASSERT_EQ(calls.size(), 1u);
    const std::string rec = RecordBytes(calls[0]);
    ASSERT_EQ(rec.size(), 155u);
    // Comparing with the builder alone would miss a layout error made inside the builder, so the
    // checks below also read literal offsets. The fields are packed without alignment: the AON
    // starts at 77, the 32-bit call id at 114 and the root name at 118.
    EXPECT_EQ(rec, records::IncomingCall(0, "123", "5551234", 77, "R1"));
    EXPECT_EQ(I32At(rec, 0), 155);
    EXPECT_EQ(rec.substr(8, 4), std::string("123\0", 4));
    EXPECT_EQ(rec.substr(77, 8), std::string("5551234\0", 8));
    EXPECT_EQ(I32At(rec, 114), 77);
    EXPECT_EQ(rec.substr(118, 3), std::string("R1\0", 3));
}

// The scenario kOwnAon brings its own InCall.AON (777) and InCall.Node (99). The first replaces
// the channel's value; the second is dropped, because the node must be the one really taken.
TEST_F(IncomingCallTest, RouteParametersWinOverTheChannelExceptTheNode) {
    Session(1).AON = "111";
    OfferAndTake(1, kOwnAon);
    auto opens = CallsOf(Calls(), "autoOpenSession");
    ASSERT_EQ(opens.size(), 1u);
    const std::string& vars = opens[0]["Params"];
    EXPECT_NE(vars.find("InCall.AON=777\r\n"), std::string::npos) << vars;
    // The channel's value must be absent altogether, not merely listed after the winning one, or
    // the scenario would see the same key twice.
    EXPECT_EQ(vars.find("InCall.AON=111"), std::string::npos) << vars;
    EXPECT_EQ(vars.find("InCall.Node=99"), std::string::npos) << vars;
    EXPECT_NE(vars.find("InCall.Node=1\r\n"), std::string::npos) << vars;
}

TEST_F(IncomingCallTest, SystemParametersGiveTheSystemVariables) {
    std::string block(2048, '\0');
    block[12] = 3;
    // The value is two bytes, low byte first: 10 + 1 * 256 = 266, which is the System.Maratory
    // expected below. A one-byte read would give 10.
    block[1235] = 10;
    block[1236] = 1;
    Blk().SystemParams().Replace(block);
    OfferAndTake(2, kKeeping);
    const std::string vars = CallsOf(Calls(), "autoOpenSession")[0]["Params"];
    EXPECT_NE(vars.find("System.MaxPINErrors=3\r\nSystem.Maratory=266\r\n"), std::string::npos) << vars;
}

TEST_F(IncomingCallTest, ANewCallWaitsOneSecondAfterTheFree) {
    OfferAndTake(0, kReleasing);
    Table().OnNodeState(0, 0);
    ASSERT_EQ(Session(0).State, cssWaitFreeNode);
    EXPECT_EQ(Session(0).FreeTick, tick_);
    // 999 ms after FreeTick the channel still refuses the call; the one further millisecond below
    // makes 1000, which is already enough, so the limit itself is accepted.
    tick_ += 999;
    Table().IncomingCall({.Node = 0, .ScenarioNumber = kKeeping, .Root = "R2"}, 5);
    EXPECT_TRUE(log_.Has("[Node=0] Bad State for Channel Session - Call Ignored(State=\"cssWaitFreeNode\", "
                         "Root=\"R2\", N_Scenario=2)"))
        << log_.All();
    tick_ += 1;
    Blk().NodeAt(0)->Owner = -1;  // the server has taken the free
    sent_.Clear();
    Table().IncomingCall({.Node = 0, .ScenarioNumber = kKeeping, .Root = "R2"}, 5);
    EXPECT_EQ(Session(0).State, cssWaitIncomingNode);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"take 0"});
}

TEST_F(IncomingCallTest, CallsForAbsentOrDeletingScenariosAreIgnored) {
    OfferAndTake(0, kKeeping);
    // The open session on node 0 keeps the scenario in the deleting state instead of letting it go
    // at once. New calls must already treat it as absent, with the same log line as for number 42.
    ASSERT_EQ(Table().ActiveSessions().DeleteScenario(kKeeping), scsDeleting);
    sent_.Clear();
    Table().IncomingCall({.Node = 1, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    EXPECT_TRUE(log_.Has("[Node=1] No SCENARIO(Root=\"R\", N_Scenario=2)"));
    Table().IncomingCall({.Node = 1, .ScenarioNumber = 42, .Root = "R"}, 5);
    EXPECT_TRUE(log_.Has("[Node=1] No SCENARIO(Root=\"R\", N_Scenario=42)"));
    EXPECT_EQ(Session(1).State, cssEmpty);
    EXPECT_TRUE(sent_.Ownership().empty());
    // A node this service does not serve: only the first line.
    Table().IncomingCall({.Node = 5, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    EXPECT_TRUE(log_.Has("[Node=5] CallParams(AONindex=0, N_Scenario=2)"));
    EXPECT_TRUE(sent_.Ownership().empty());
}

TEST_F(IncomingCallTest, FailedOpenPlaysPhraseSixFreesTheNodeAndClosesTheBinding) {
    std::string rec = ChannelBytes(0, "ПА"_cp1251, "двунапр"_cp1251);
    // The phrases lie in slots of 11 bytes starting at offset 362, so phrase 6 is at 362 + 66 =
    // 428. Its two characters are the Len=2 in the ConnectPhraseEx trace.
    SetCounted(rec, 362 + 11 * 6, "AB");
    AddChannel(0, rec);
    Table().IncomingCall({.Node = 0, .ScenarioNumber = kFailing, .Root = "R"}, 5);
    // Drops the recorded take, so that the ownership check below sees only what the failed open
    // sends.
    sent_.Clear();
    Report(0, 1, kOwnId);
    EXPECT_TRUE(log_.Has("[Node=0] AutoOpenSession()->FAIL(Error=0x55) //no session opened")) << log_.All();
    EXPECT_EQ(Session(0).State, cssEmpty);
    EXPECT_EQ(Session(0).SessionID, 0);
    EXPECT_EQ(Table().ActiveSessions().SessionCount(), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanOn [Node=0, hndlr=1]"));
    EXPECT_TRUE(traces_.Has("TBLK.ConnectPhraseEx [Node=0, Len=2, PlayOnes=2, hndlr=1]"));
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 0"});
    // No session came into being, so there is nobody to notify and no message may go out.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(IncomingCallTest, ScenarioGoneBeforeTheTakeGivesNoEntry) {
    Table().IncomingCall({.Node = 1, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    // An offer that still waits for its node does not hold the scenario: with no session open it
    // is deleted at once, not left deleting as when a session is running.
    ASSERT_EQ(Table().ActiveSessions().DeleteScenario(kKeeping), scsDeleted);
    sent_.Clear();
    Report(1, 1, kOwnId);
    EXPECT_TRUE(log_.Has("[Node=1] AutoOpenSession()->FAIL(SCNEntry = nil) //no session opened"));
    EXPECT_FALSE(traces_.Has("TBLK.ChanOn [Node=1, hndlr=1]"));  // no phrase 6 anywhere
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 1"});
}

TEST_F(IncomingCallTest, ReleaseTellsBothSessionsOfTheChannel) {
    const int32_t first = OfferAndTake(0, kKeeping);
    const int32_t second = OfferAndTake(1, kKeeping);
    // Set by hand to give channel 0 a second session, as after a transfer; that session otherwise
    // belongs to channel 1.
    Session(0).TransferSessionID = second;
    Session(0).CacheOn = true;
    Session(0).Cache.push_back({1, 1, {}});
    Session(0).AON = "1";
    sent_.Clear();
    Report(0, 0, -1);
    EXPECT_EQ(Session(0).State, cssEmpty);
    EXPECT_EQ(Session(0).SessionID, 0);
    EXPECT_EQ(Session(0).TransferSessionID, 0);
    EXPECT_FALSE(Session(0).CacheOn);
    EXPECT_TRUE(Session(0).Cache.empty());
    EXPECT_TRUE(Session(0).AON.empty());
    EXPECT_FALSE(Table().TakenMark(0));
    auto errors = Messages("0x1003000C");
    ASSERT_EQ(errors.size(), 2u);
    // The order is fixed: the channel's own session hears first, then the transfer session, and
    // both get identical record bytes.
    EXPECT_EQ(errors[0].Int("SessionID"), first);
    EXPECT_EQ(errors[1].Int("SessionID"), second);
    for (const auto& e : errors) EXPECT_EQ(RecordBytes(e), records::Value(0, 18));
    // The node is already free when the event arrives, so sending another free would be wrong.
    EXPECT_TRUE(sent_.Ownership().empty());
}

TEST_F(IncomingCallTest, OwnerChangesWithoutASessionOrForAnotherService) {
    // Freed while no scenario session owns the channel: reset only, nothing delivered or sent.
    Session(2).State = cssWaitIncomingNode;
    Report(2, 0, -1);
    EXPECT_EQ(Session(2).State, cssEmpty);
    // Taken by another service: handled as released.
    const int32_t id = OfferAndTake(1, kKeeping);
    sent_.Clear();
    // The node state still says taken (1); only the foreign owner 99 makes this a release for our
    // session.
    Report(1, 1, 99);
    EXPECT_EQ(Session(1).SessionID, 0);
    EXPECT_EQ(Messages("0x1003000C").size(), 1u);
    EXPECT_EQ(Messages("0x1003000C")[0].Int("SessionID"), id);
    EXPECT_TRUE(sent_.Ownership().empty());
}

TEST_F(IncomingCallTest, UnexpectedTakesAreGivenBack) {
    // A channel that waits for nothing.
    Report(3, 1, kOwnId);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 3"});
    EXPECT_FALSE(Table().TakenMark(3));
    EXPECT_EQ(Session(3).State, cssEmpty);
    // A node without a channel session.
    sent_.Clear();
    // Even without a channel session the node must be freed, or the service would go on holding a
    // node that nothing uses.
    Report(6, 1, kOwnId);
    EXPECT_TRUE(log_.Has("SYSTEM: KERNEL BUG??? TAKEN NODE №6, but there are no DESCRIBERS!!!"_cp1251));
    EXPECT_TRUE(log_.Has("SYSTEM: NODE №6 UNTAKEN..."_cp1251));
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 6"});
    // While the service stops no session is opened.
    sent_.Clear();
    Table().IncomingCall({.Node = 2, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    // Termination begins between the offer and the take. The request has already gone out, so the
    // node still arrives and has to be given back, hence "take 2" followed by "free 2".
    Table().SetTerminating(true);
    Report(2, 1, kOwnId);
    EXPECT_EQ(Session(2).SessionID, 0);
    EXPECT_EQ(sent_.Ownership(), (std::vector<std::string>{"take 2", "free 2"}));
}

// In the redirect states the take only moves the channel on to processing. No free may follow,
// unlike a take on a channel that waits for nothing.
TEST_F(IncomingCallTest, RedirectStatesCompleteOnTheTake) {
    Session(1).State = cssWaitIncomingRedirect;
    Report(1, 1, kOwnId);
    EXPECT_EQ(Session(1).State, cssProcessIncomingCall);
    Session(2).State = cssWaitOutgoingRedirect;
    Report(2, 1, kOwnId);
    EXPECT_EQ(Session(2).State, cssProcessOutgoingCall);
    EXPECT_TRUE(sent_.Ownership().empty());
}

TEST_F(IncomingCallTest, OutgoingNodeIsDialledOrFreedAsUnnecessary) {
    std::string rec = ChannelBytes(3, "СЛМ"_cp1251, "исход"_cp1251);
    // The number 5550000 begins with neither 8 nor 810, so the rule at offset 272 applies, and "N"
    // dials it unchanged.
    SetCounted(rec, 272, "N");
    AddChannel(3, rec);
    const int32_t id = OfferAndTake(0, kKeeping);
    tChanSession& s = Session(3);
    s.State = cssWaitOutgoingNode;
    // Borrows the live session of node 0, since the take goes through to dialling only if the
    // session bound to the channel still exists.
    Table().SetSessionID(3, s, id);
    s.OutNumber = "5550000";
    s.DialString = "";
    s.OutAONIndex = 1;
    s.OutCategory = 2;
    Report(3, 1, kOwnId);
    EXPECT_EQ(s.State, cssProcessOutgoingCall);
    auto taken = Messages("0x10030010");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(I32At(RecordBytes(taken[0]), 4), 3);
    EXPECT_EQ(RecordBytes(taken[0]).size(), 13u);
    EXPECT_TRUE(traces_.Has("TBLK.DialNumber [Node=3, Number=\"5550000\", AONIndex=1, CallCategory=2, hndlr=1]"));

    // The scenario session is gone: the watchdog frees the node.
    sent_.Clear();
    Report(3, 0, -1);
    s.State = cssWaitOutgoingNode;
    // No open session has the id 4242, so the take finds nobody to dial for, and both the binding
    // and the node are given up.
    Table().SetSessionID(3, s, 4242);
    Report(3, 1, kOwnId);
    EXPECT_EQ(s.SessionID, 0);
    EXPECT_TRUE(log_.Has("SYSTEM: RESOURCE WATCHDOG - FREE NODE №3 AS UNNECESSARY"_cp1251));
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 3"});
}

TEST_F(IncomingCallTest, DialOutChoosesTheRuleByThePrefix) {
    std::string rec = ChannelBytes(1, "ПА"_cp1251, "двунапр"_cp1251);
    // The three dial rules lie 101 bytes apart: 70 serves numbers beginning with 8, 171 those
    // beginning with 810, and 272 the rest.
    SetCounted(rec, 70, "PCN,P=7");
    SetCounted(rec, 171, "N");
    SetCounted(rec, 272, "-");
    AddChannel(1, rec);
    // DialOut works only on a node this service owns, so ownership is set directly instead of
    // going through an offer and a take.
    Blk().NodeAt(1)->Owner = kOwnId;
    struct Case {
        const char* number;
        const char* dialled;
    } cases[] = {{"8123-45", "7123"}, {"8101234", "1234"}, {"12345", ""}, {"8x99", "7"}};
    for (const Case& c : cases) {
        Table().DialOut(1, c.number, 3, 1);
        EXPECT_TRUE(traces_.Has(std::string("TBLK.DialNumber [Node=1, Number=\"") + c.dialled +
                                "\", AONIndex=3, CallCategory=1, hndlr=1]"))
            << c.number;
    }
    // An invalid AON index takes the service's default (0).
    Table().DialOut(1, "8555", 20, 1);
    EXPECT_TRUE(traces_.Has("TBLK.DialNumber [Node=1, Number=\"7555\", AONIndex=0, CallCategory=1, hndlr=1]"));
    // Not held by this service: nothing.
    Blk().NodeAt(1)->Owner = 99;
    Table().DialOut(1, "8777", 3, 1);
    // The number 8777 is used nowhere earlier in the test, so a trace left by a previous call
    // cannot be mistaken for this one.
    EXPECT_FALSE(traces_.Has("TBLK.DialNumber [Node=1, Number=\"7777\", AONIndex=3, CallCategory=1, hndlr=1]"));
}

}  // namespace
}  // namespace varn::testing
