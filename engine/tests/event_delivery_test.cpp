// Channel events to the scenario session: records and codes, stray node release, ONOFFLINE with
// the scenario's answer, conference reports, and events raised by TBLK itself.
#include "engine/tests/engine_test_support.h"

#include <functional>

#include "engine/event_records.h"
#include "sdk/varn_messages.h"

namespace varn::testing {
namespace {

using EventTest = EngineTest;

// Builds the expected word area of a voice record: 12 zero bytes standing in for the fields before
// it, then count 16-bit words, low byte first. Words past the given list are zero, so {0x0201}
// yields 01 02 and 62 zero bytes. Callers cut the first 12 bytes off again, so only the 64 bytes
// of words are compared.
std::string Voice16(std::initializer_list<uint16_t> values, size_t count = 32) {
    std::string s(12, '\0');
    for (size_t i = 0; i < count; ++i) {
        uint16_t v = i < values.size() ? values.begin()[i] : 0;
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    }
    return s;
}

// Table-driven: every case raises one handler on the same open session, so state such as Digits
// and AON builds up across the cases and is checked after the loop.
TEST_F(EventTest, EachHandlerSendsItsRecord) {
    OfferAndTake(0, kKeeping);
    // The connected case takes its peer from the node table, which is why its record is expected
    // to carry 9.
    Blk().NodeAt(0)->PeerNode = 9;
    // Longer than the 256 characters a number record holds, so the cut is exercised too.
    const std::string longNumber(300, '7');
    struct Case {
        const char* name;
        std::function<void(tChansSessions&)> raise;
        const char* code;
        std::string record;
    } cases[] = {
        {"dtmf", [](tChansSessions& t) { t.OnDtmf(0, '5'); }, "0x10030002", records::Digit(0, 53, 1)},
        {"digit", [](tChansSessions& t) { t.OnDigit(0, 5); }, "0x10030002", records::Digit(0, 5, 0)},
        {"aon", [](tChansSessions& t) { t.OnAON(0, "5551234"); }, "0x10030006", records::Aon(0, "5551234")},
        {"busy", [](tChansSessions& t) { t.OnBusy(0, 17); }, "0x10030008", records::Node(0, 17, true)},
        {"error", [](tChansSessions& t) { t.OnError(0, 3); }, "0x1003000C", records::Value(0, 3)},
        {"free", [](tChansSessions& t) { t.OnFree(0); }, "0x10030009", records::Node(0, 0, true)},
        {"answer", [](tChansSessions& t) { t.OnAnswer(0); }, "0x1003000A", records::Node(0, 0, true)},
        {"bridged", [](tChansSessions& t) { t.OnBridged(0, 4); }, "0x10030014", records::Value(0, 4)},
        {"notran", [](tChansSessions& t) { t.OnNoTran(0); }, "0x1003000E", records::Digit(0, 0, 0)},
        {"number", [&](tChansSessions& t) { t.OnNumber(0, longNumber); }, "0x10030011", records::Number(0, longNumber)},
        {"hold", [](tChansSessions& t) { t.OnNodeState(0, 1); }, "0x10030003", records::Node(0, 0, true)},
        {"connected", [](tChansSessions& t) { t.OnNodeState(0, 2); }, "0x1003000B", records::Node(0, 9, true)},
        {"voicestate", [](tChansSessions& t) { t.OnNodeState(0, 3); }, "0x10030004", records::Node(0, 0, true)},
        {"dialing", [](tChansSessions& t) { t.OnNodeState(0, 6); }, "0x10030007", records::Node(0, 0, true)},
        {"modem", [](tChansSessions& t) { t.OnModemOp(0, 2, 4, "abcdef"); }, "0x10030020",
         records::ExtData(0, 7, 2, 0, "abcd")},
        {"extvoice", [](tChansSessions& t) { t.OnExtVoice(0, 3, "1,2", 4, 5); }, "0x10030020",
         records::ExtData(0, 3, 4, 5, std::string("1,2\0", 4))},
    };
    for (const Case& c : cases) {
        // Opening the session has already recorded messages, so each case counts from the current
        // total. Requiring exactly one more also ensures that back() below is this case's message
        // and not an older one.
        const size_t before = Messages().size();
        c.raise(Table());
        auto all = Messages();
        ASSERT_EQ(all.size(), before + 1) << c.name;
        EXPECT_EQ(all.back()["Code"], c.code) << c.name;
        EXPECT_EQ(RecordBytes(all.back()), c.record) << c.name;
        // These events are plain notices; ONOFFLINE is the one that arrives with 1 here, because
        // the engine wants an answer to it.
        EXPECT_EQ(all.back()["ErrorCode"], "0") << c.name;
    }
    // Both the dtmf and the digit case reported a 5, yet a single one is expected in the collected
    // digits.
    EXPECT_EQ(Session(0).Digits, "5");
    EXPECT_EQ(Session(0).AON, "5551234");
    const std::string number = RecordBytes(Messages("0x10030011").back());
    // Of the 300 sevens, 256 are kept at offsets 8 to 263. The length at 265 is the cut one, 256,
    // not the 300 passed in.
    EXPECT_EQ(number.substr(8, 256), std::string(256, '7'));
    EXPECT_EQ(I32At(number, 265), 256);
}

// The text is read as 16-bit words, low byte first, and an odd last byte is dropped.
TEST_F(EventTest, VoiceRecordTakesOnlyWholePairsOfTheText) {
    OfferAndTake(0, kKeeping);
    Table().OnVoice(0, 6, true, "");
    Table().OnVoice(0, 0, false, "\x01\x02\x03");
    auto voices = Messages("0x1003000F");
    ASSERT_EQ(voices.size(), 2u);
    std::string empty = RecordBytes(voices[0]);
    // 12 bytes of fields, 32 words of 2 bytes and one closing flag byte make 77.
    ASSERT_EQ(empty.size(), 77u);
    // An empty text is not all zeros: its first word is 65535 and the other 31 are zero.
    EXPECT_EQ(empty.substr(12, 64), Voice16({65535}).substr(12));
    EXPECT_EQ(I32At(empty, 8), 6);
    EXPECT_EQ(empty[76], 1);
    std::string three = RecordBytes(voices[1]);
    // Bytes 01 02 form the word 0x0201; the unpaired 03 must not show up in the second word.
    EXPECT_EQ(three.substr(12, 64), Voice16({0x0201}).substr(12));
    EXPECT_EQ(three[76], 0);
}

TEST_F(EventTest, StateKindTenNeedsTheLineStateAndOtherKindsRaiseNothing) {
    OfferAndTake(0, kKeeping);
    const size_t before = Messages().size();
    // Kind 10 is silent in this pass because the line itself is not yet in state 10.
    for (uint8_t kind : {4, 5, 7, 8, 9, 10, 11}) Table().OnNodeState(0, kind);
    EXPECT_EQ(Messages().size(), before);
    // With the line state set to match, the same kind 10 is reported as a hold, the code that kind
    // 1 gives.
    Blk().NodeAt(0)->State = 10;
    Table().OnNodeState(0, 10);
    auto holds = Messages("0x10030003");
    ASSERT_EQ(holds.size(), 1u);
}

TEST_F(EventTest, EventsForNobodyFreeHeldNodesButNotPermanentOnes) {
    // Ownership is written straight into the node table, without an offer, so no scenario session
    // exists to receive the event.
    Blk().NodeAt(1)->Owner = kOwnId;  // held, the session has no SessionID
    Table().OnError(1, 5);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 1"});
    sent_.Clear();
    // The permanent mark keeps the node: the same error that freed it above must now send no
    // request.
    Table().SetPermanentlyHeld(1, true);
    Table().OnError(1, 5);
    Table().OnAnswer(1);
    EXPECT_TRUE(sent_.Ownership().empty());
    // A node without a channel session, held by this service.
    Blk().NodeAt(6)->Owner = kOwnId;
    Table().OnFree(6);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 6"});
    // Not held by this service: nothing.
    sent_.Clear();
    // Node 2 has a channel session but was never taken, so there is nothing to give back.
    Table().OnFree(2);
    Table().OnDtmf(2, '1');  // not a releasing handler
    EXPECT_TRUE(sent_.Ownership().empty());
    EXPECT_TRUE(Messages().empty());
}

TEST_F(EventTest, OfflineReleasesOnTheScenariosAnswer) {
    const int32_t releasing = OfferAndTake(0, kReleasing);
    const int32_t keeping = OfferAndTake(1, kKeeping);
    // Drops the take requests of the two offers, leaving only what the offline events send.
    sent_.Clear();
    Session(0).AON = "x";
    // Kind 0 is the offline report. Scenario 1 answers it with OfflineResult=1, which lets the
    // engine release the channel.
    Table().OnNodeState(0, 0);
    auto offline = Messages("0x10030005");
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0]["ErrorCode"], "1");  // the engine asked for the answer
    EXPECT_EQ(RecordBytes(offline[0]), records::Node(0, 0, true));
    // The scenario session is detached at once, but the channel stays in this state because the
    // server has not yet reported the node as free.
    EXPECT_EQ(Session(0).State, cssWaitFreeNode);
    EXPECT_EQ(Session(0).SessionID, 0);
    EXPECT_TRUE(Session(0).AON.empty());
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 0"});
    (void)releasing;

    sent_.Clear();
    // Scenario 2 sets no OfflineResult, so the call and its session stay as they were and no free
    // request goes out.
    Table().OnNodeState(1, 0);
    EXPECT_EQ(Session(1).State, cssProcessIncomingCall);
    EXPECT_EQ(Session(1).SessionID, keeping);
    EXPECT_TRUE(sent_.Ownership().empty());

    // Waiting for its node: released although no scenario session exists yet (node not held).
    Table().IncomingCall({.Node = 2, .ScenarioNumber = kKeeping, .Root = "R"}, 5);
    // No grant was reported for node 2, so there is no scenario to ask and no node to wait for:
    // the channel goes straight to empty.
    Table().OnNodeState(2, 0);
    EXPECT_EQ(Session(2).State, cssEmpty);
}

TEST_F(EventTest, ConferenceWithoutOwnersIsTornDown) {
    const int32_t members[] = {1, 2};
    // No session was registered for conference 12, so a report of it as still open is logged as
    // ownerless.
    Table().OnConferenceInfo(12, members, false);
    EXPECT_TRUE(log_.Has("SYSTEM: Unknown owner for existing conference №12"_cp1251));
    log_.Clear();
    // The same report marked closed needs no owner and stays quiet.
    Table().OnConferenceInfo(12, members, true);
    EXPECT_EQ(log_.Count("Unknown owner"), 0u);
}

TEST_F(EventTest, ConferenceReportGoesToEachOwner) {
    const int32_t a = OfferAndTake(0, kKeeping);
    const int32_t b = OfferAndTake(1, kKeeping);
    tConfManager& conf = Table().Conferences();
    // Owners are told in the order they were added, so b is registered before a to make that order
    // visible.
    conf.AddMember(b, 5);
    conf.AddMember(999, 5);  // no longer open: skipped
    conf.AddMember(a, 5);
    // A second conference for a shows later that closing 5 leaves its other membership alone.
    conf.AddMember(a, 6);
    const size_t before = Messages("0x10030012").size();
    const int32_t members[] = {0, 1, 2};
    Table().OnConferenceInfo(5, members, false);
    auto got = Messages("0x10030012");
    // Three owners are registered, but 999 has no open session, so two messages arrive.
    ASSERT_EQ(got.size(), before + 2);
    EXPECT_EQ(got[before].Int("SessionID"), b);
    EXPECT_EQ(got[before + 1].Int("SessionID"), a);
    EXPECT_EQ(RecordBytes(got[before]), records::Conference(5, false, members));
    // A report does not prune the list: 999 stays registered until the conference closes.
    EXPECT_EQ(conf.MembersOfConference(5), (std::vector<int32_t>{b, 999, a}));

    // Reported closed: the owners hear it once more, then the conference has no members.
    Table().OnConferenceInfo(5, {}, true);
    got = Messages("0x10030012");
    ASSERT_EQ(got.size(), before + 4);
    // The closing record carries the closed flag and an empty member list; before + 3 is the
    // message to a, the second owner.
    EXPECT_EQ(RecordBytes(got[before + 3]), records::Conference(5, true, {}));
    EXPECT_TRUE(conf.MembersOfConference(5).empty());
    EXPECT_EQ(conf.ConferencesOfSession(a), std::vector<int32_t>{6});
    EXPECT_FALSE(log_.Has("Unknown owner"));
}

TEST_F(EventTest, HardwareEventsReachTheScenarioThroughTBLK) {
    // The fixture starts with the hardware link marked down; this test needs it up before the
    // take.
    Blk().SetHardwareLinkDown(false);
    OfferAndTake(0, kKeeping);
    // The status answer of the take (msOffline from insWStatus) ends the wait without an event.
    Hardware(std::string("\x00", 1) + NodeBytes(0));
    // The operands follow the event byte and the four-byte node. The low half of each byte is the
    // digit: 0x15 gives 5 and 0x1B gives 11.
    Hardware(std::string("\x01", 1) + NodeBytes(0) + std::string("\x15\x1B", 2));  // msNumber: DTMF 5, 11
    auto dtmf = Messages("0x10030002");
    ASSERT_GE(dtmf.size(), 2u);
    // The scenario gets the character '5', not the number 5.
    EXPECT_EQ(I32At(RecordBytes(dtmf[0]), 8), '5');
    EXPECT_EQ(Session(0).Digits, "5B");  // digit code 11 reads as "B", as received numbers do
    // Here the digits come as plain values, one per byte, and 1, 2, 3 are stored as the text 123.
    Hardware(std::string("\x0B", 1) + NodeBytes(0) + std::string("\x01\x02\x03", 3));  // msAON
    EXPECT_EQ(Session(0).AON, "123");
}

}  // namespace
}  // namespace varn::testing
