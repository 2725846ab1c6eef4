/*
 * Feeds raw switch messages to TBLK::OnComPort and OnExtVoiceMessage and checks what comes out:
 * handler calls in f.Calls, traces and sent commands in f.Recorder, and event callbacks. A message
 * too short for its code is refused as a whole, and one for a node without a handler is traced but
 * goes no further. Conference reports work on the engine's pending and active lists instead of
 * calling the node's event handler methods. The table tests build a new BlkFixture per message, so
 * no state carries over between cases.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "blk/hardware_packets.h"
#include "blk/message_catalogue.h"
#include "blk_test_support.h"
#include "log/tests/service_log_capture.h"

using namespace varn;
using varn::test::BlkFixture;
using varn::test::Bytes;
using varn::test::Le32;

namespace {

// Type byte 0x6D, code, node in four bytes, then the code's own operands. msVoiceOperation has its
// mode byte before the node, so its cases are put together by hand.
std::string Ev(int code, int32_t node, std::string extra = "") { return Bytes({0x6D, code}) + Le32(node) + extra; }

const std::vector<std::string> kException = {"HARDWARE CONTROL PROTOCOL EXCEPTION!!!",
                                             "------------------------------------->",
                                             "<-------------------------------------"};

// Flattens nodes 0 to 9 into one string, so a single comparison shows that a refused message
// changed nothing. A change to a field not listed here would go unnoticed.
std::string Snapshot(BlkFixture& f) {
    std::string s;
    for (int n = 0; n < 10; ++n) {
        const NodeRec& r = f.Node(n);
        s += std::to_string(r.Owner) + "/" + std::to_string(r.State) + "/" + std::to_string(r.IntState) + "/" +
             std::to_string(r.TimeOut) + "/" + r.CmdQueue + ";";
    }
    return s;
}

}  // namespace

// Each layout is sent whole, where it must be accepted, and without its last byte, where it must
// be refused with no call, no command and no node change. Optional operands are absent at the
// minimum, so msCall passes id 0 and msBusy cause 0, while msWaitReset arrives as OnBusy with the
// fixed cause 84.
TEST(OnComPort, EveryLayoutAtItsMinimumLengthAndOneByteShort) {
    struct Case {
        std::string message;  // exactly the minimum length
        const char* call;     // spy call it makes, "" for events without a handler operation
    } cases[] = {
        {Ev(msOffline, 1), "OnOffLine 1"},
        {Ev(msNumber, 1), "OnNumber 1 "},
        {Ev(msOnline, 1), "OnOnline 1"},
        {Ev(msCall, 1), "OnCall 1 0"},
        {Ev(msFree, 1), "OnFree 1"},
        {Ev(msAnswer, 1), "OnAnswer 1"},
        {Ev(msBusy, 1), "OnBusy 1 0"},
        {Ev(msWaitReset, 1), "OnBusy 1 84"},
        {Ev(msReadyForNum, 1), "OnReadyForNum 1"},
        {Ev(msConnected, 1, Le32(2)), "OnConnected 1 2"},
        {Ev(msOperConnected, 1), ""},
        {Ev(msAON, 1), "OnAON 1 "},
        {Ev(msBlocking, 1), "OnBlocking 1"},
        {Ev(msLineError, 1, Bytes({9})), "OnLineError 1 9"},
        {Ev(msConferenceInfo, 5), ""},
        {Bytes({0x6D, msVoiceOperation, 0}) + Le32(1), "OnVoiceOperation 1 0 0"},
        {Ev(msCallInfo, 1), "OnCallInfo 1 "},
        {Ev(msModemOperation, 1, Bytes({3})), "OnModemOperation 1 0  3"},
        {Ev(msNodeParams, 1, Bytes({1, 2, 3, 4, 5})), ""},
        {Ev(msNoTransite, 1), "OnNoTransite 1"},
    };
    for (const auto& c : cases) {
        const int code = static_cast<uint8_t>(c.message[1]);
        // The minimum does not count the type byte: msOffline is 6 bytes here and its minimum is
        // 5. An entry longer than its minimum would still be accepted after losing a byte, so the
        // table is checked first.
        ASSERT_EQ(c.message.size() - 1, MinEventLength(code)) << code;
        {
            BlkFixture f;
            f.Blk().OnComPort(c.message);
            EXPECT_TRUE(f.Recorder.TracesWith("HRD_EXCEPT").empty()) << code;
            EXPECT_EQ(f.Recorder.TracesWith("BLK").size(), 1u + (code == msConferenceInfo)) << code;
            EXPECT_EQ(f.Calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << code;
        }
        {
            BlkFixture f;
            std::string before = Snapshot(f);
            f.Blk().OnComPort(c.message.substr(0, c.message.size() - 1));
            EXPECT_EQ(f.Recorder.TracesWith("HRD_EXCEPT"), kException) << code;
            EXPECT_TRUE(f.Recorder.TracesWith("BLK").empty()) << code;
            EXPECT_TRUE(f.Calls.empty()) << code;
            EXPECT_TRUE(f.Recorder.Sent().empty()) << code;
            EXPECT_EQ(Snapshot(f), before) << code;
        }
    }
}

// Without a code byte no minimum can be looked up, so the empty message and the bare type byte are
// refused with the same three lines.
TEST(OnComPort, TooShortForAnyCode) {
    for (std::string m : {std::string(), Bytes({0x6D})}) {
        BlkFixture f;
        f.Blk().OnComPort(m);
        EXPECT_EQ(f.Recorder.TracesWith("HRD_EXCEPT"), kException);
    }
}

// Handlers get number and AON bytes raw, while the trace shows them as text: bytes 4, 9, 0 read
// AON=490. msOperConnected prints its first field as Garn and the low byte of it as Mode, so 0x105
// gives Garn=261 and Mode=5; a node cut short there reads -1. msConnected modes 1, 2 and 3 have
// their own handler methods, and a missing mode or 9 falls back to OnConnected.
TEST(OnComPort, TraceLinesAndOperands) {
    struct Case {
        std::string message;
        const char* trace;
        std::string call;
    } cases[] = {
        {Ev(msOffline, 3), "TBLK.OnComPort [Msg=msOffline, Node=3]", "OnOffLine 3"},
        {Ev(msNumber, 3, Bytes({0x11, 0x1A, 0xF0, 'A', 0, 5})), "TBLK.OnComPort [Msg=msNumber, Node=3, Number=10A5]",
         "OnNumber 3 " + Bytes({0x11, 0x1A, 0xF0, 'A', 0, 5})},
        {Ev(msCall, 3, Le32(77)), "TBLK.OnComPort [Msg=msCall, Node=3, CallID=77]", "OnCall 3 77"},
        // A call identifier cut short is not read (it would lie past the message).
        {Ev(msCall, 3, Bytes({1, 2, 3})), "TBLK.OnComPort [Msg=msCall, Node=3, CallID=0]", "OnCall 3 0"},
        {Ev(msBusy, 3, Bytes({17})), "TBLK.OnComPort [Msg=msBusy, Node=3, Cause=17]", "OnBusy 3 17"},
        {Ev(msWaitReset, 3), "TBLK.OnComPort [Msg=msWaitReset, Node=3]", "OnBusy 3 84"},
        {Ev(msReadyForNum, 3), "TBLK.OnComPort [Msg=msReadyForNumber, Node=3]", "OnReadyForNum 3"},
        {Ev(msConnected, 3, Le32(4)), "TBLK.OnComPort [Msg=msConnected, Node=3, NodeTo=4, Mode=0]", "OnConnected 3 4"},
        {Ev(msConnected, 3, Le32(4) + Bytes({1})), "TBLK.OnComPort [Msg=msConnected, Node=3, NodeTo=4, Mode=1]",
         "OnConnected1 3 4"},
        {Ev(msConnected, 3, Le32(4) + Bytes({2})), "TBLK.OnComPort [Msg=msConnected, Node=3, NodeTo=4, Mode=2]",
         "OnConnected2 3 4"},
        {Ev(msConnected, 3, Le32(4) + Bytes({3})), "TBLK.OnComPort [Msg=msConnected, Node=3, NodeTo=4, Mode=3]",
         "OnConnectedFS 3 4"},
        {Ev(msConnected, 3, Le32(4) + Bytes({9})), "TBLK.OnComPort [Msg=msConnected, Node=3, NodeTo=4, Mode=9]",
         "OnConnected 3 4"},
        {Ev(msOperConnected, 0x105, Le32(6)), "TBLK.OnComPort [Msg=msOperConnected, Garn=261, Node=6, Mode=5]", ""},
        {Ev(msOperConnected, 2, Bytes({1, 2, 3})), "TBLK.OnComPort [Msg=msOperConnected, Garn=2, Node=-1, Mode=2]", ""},
        {Ev(msAON, 3, Bytes({4, 9, 0})), "TBLK.OnComPort [Msg=msAON, Node=3, AON=490]",
         "OnAON 3 " + Bytes({4, 9, 0})},
        {Ev(msLineError, 3, Bytes({200})), "TBLK.OnComPort [Msg=msLineError, Node=3, ErrCode=200]", "OnLineError 3 200"},
        {Bytes({0x6D, msVoiceOperation, 6}) + Le32(3) + "ab", "TBLK.OnComPort [Msg=msVoiceOperation, Node=3, Mode=6]",
         "OnVoiceOperation 3 6 2"},
        {Ev(msCallInfo, 3, "to 123"), "TBLK.OnComPort [Msg=msCallInfo, Node=3, Info=to 123]", "OnCallInfo 3 to 123"},
        {Ev(msModemOperation, 3, Bytes({4, 'x', 'y'})), "TBLK.OnComPort [Msg=msModemOperation, Node=3]",
         "OnModemOperation 3 2 xy 4"},
        {Ev(msNodeParams, 3, Bytes({1, 2, 3, 4, 5})), "TBLK.OnComPort [Msg=msNodeParams, Node=3]", ""},
        {Ev(msNoTransite, 3), "TBLK.OnComPort [Msg=msNoTransite, Node=3]", "OnNoTransite 3"},
        {Ev(msBlocking, 3), "TBLK.OnComPort [Msg=msBlocking, Node=3]", "OnBlocking 3"},
        {Ev(msFree, 3), "TBLK.OnComPort [Msg=msFree, Node=3]", "OnFree 3"},
        {Ev(msAnswer, 3), "TBLK.OnComPort [Msg=msAnswer, Node=3]", "OnAnswer 3"},
        {Ev(msOnline, 3), "TBLK.OnComPort [Msg=msOnline, Node=3]", "OnOnline 3"},
    };
    for (const auto& c : cases) {
        BlkFixture f;
        f.Blk().OnComPort(c.message);
        EXPECT_EQ(f.Recorder.TracesWith("BLK"), std::vector<std::string>{c.trace});
        EXPECT_EQ(f.Calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.trace;
    }
}

// The top bit of the mode does not matter here: 0x87 without it is 7. Both forms leave no trace of
// any kind, although the message is complete.
TEST(OnComPort, VoiceOperationModeSevenIsSilent) {
    for (int mode : {7, 0x87}) {
        BlkFixture f;
        f.Blk().OnComPort(Bytes({0x6D, msVoiceOperation, mode}) + Le32(3) + "ab");
        EXPECT_TRUE(f.Recorder.Traces().empty());
        EXPECT_TRUE(f.Calls.empty());
    }
}

// A code without a layout has no minimum, so its length is never held against it: even the bare
// two-byte message brings no HRD_EXCEPT lines.
TEST(OnComPort, UnknownCodesAreIgnoredAtAnyLength) {
    for (std::string m : {Bytes({0x6D, msPortData}), Bytes({0x6D, msPortData}) + std::string(5000, '\x01'),
                          Bytes({0x6D, 13, 1, 2}), Bytes({0x6D, 255})}) {
        BlkFixture f;
        f.Blk().OnComPort(m);
        EXPECT_TRUE(f.Recorder.Traces().empty());
        EXPECT_TRUE(f.Calls.empty());
    }
}

// The message itself is well formed, so it is traced once before the missing handler ends the
// matter. The other three numbers lie outside the node table and must not be used as an index.
TEST(OnComPort, NodeWithoutHandlerIsTracedAndDropped) {
    for (int32_t node : {20, -1, kNodeCount, 0x7FFFFFFF}) {  // 20 has no line type
        BlkFixture f;
        f.Blk().OnComPort(Ev(msOffline, node));
        EXPECT_EQ(f.Recorder.TracesWith("BLK").size(), 1u);
        EXPECT_TRUE(f.Calls.empty());
    }
}

// OnComPort lets a handler's exception out, so the lock has to be released during unwinding. If it
// stayed held, the next thread to enter the engine would block.
TEST(OnComPort, HandlerExceptionsPassThroughWithTheLockReleased) {
    struct Thrower : TDefaultHandler {
        void OnFree(TBLK&, NodeRec&) override { throw std::runtime_error("boom"); }
    };
    auto registry = HandlerRegistry::CreateStandard();
    // The key is line type, backslash, direction. The direction is empty here, which matches the
    // channel record stored below.
    registry->Add("T\\", std::make_unique<Thrower>());
    ChannelTable channels;
    TBLK blk(channels, *registry);
    blk.StoreChannel(test::MakeChannelRec(1, "", "T", ""));
    EXPECT_THROW(blk.OnComPort(Ev(msFree, 1)), std::runtime_error);
    // This has to run on another thread: the calling thread could succeed on a recursive mutex it
    // still held, and trying a plain std::mutex it already owns is undefined.
    std::thread other([&] { EXPECT_TRUE(blk.Mutex().try_lock()); blk.Mutex().unlock(); });
    other.join();
}

// Positions 0 to 4 fire in index order, whatever the order of the Set calls. They are filled as 4,
// 0, 2, 1, and Fire(10) records 0, then 10 from position 1, then 4, although position 2 throws in
// between.
TEST(BlkEvents, MulticastFiresEveryPositionInOrderAndSurvivesThrowingSubscribers) {
    varn::testing::ServiceLogCapture log;
    BlkMulticastEvent<int32_t> ev{"EvFree"};
    std::vector<int> order;
    ev.Fire(1);  // empty: nothing
    ev.Set(4, [&](int32_t) { order.push_back(4); });
    ev.Set(0, [&](int32_t) { order.push_back(0); });
    ev.Set(2, [&](int32_t) { throw std::runtime_error("subscriber"); });
    ev.Set(1, [&](int32_t v) { order.push_back(v); });
    ev.Set(5, [&](int32_t) { order.push_back(5); });  // no such position
    EXPECT_NO_THROW(ev.Fire(10));
    EXPECT_EQ(order, (std::vector<int>{0, 10, 4}));
    // The failure is not passed on, but said once: which event, for which node, which subscriber.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[Debug] TBLK.EvFree(Node=10) subscriber 2: EXCEPTION: subscriber"}));
    ev.Clear(1);
    EXPECT_FALSE(ev.Assigned(1));

    struct Engine {
        int got = 0;
        void OnFree(int32_t n) { got = n; }
    } engine;
    BlkEvent<int32_t> single;
    EXPECT_FALSE(single.Assigned());
    single.Set(&engine, &Engine::OnFree);
    single.Fire(33);
    EXPECT_EQ(engine.got, 33);
    // An int carries no what() text, so the log line says unknown failure. An event built without
    // a name logs as Event.
    single.Set([](int32_t) { throw 1; });
    EXPECT_NO_THROW(single.Fire(1));
    EXPECT_EQ(log.Lines().back(), "[Debug] TBLK.Event(Node=1): EXCEPTION: unknown failure");
    // The engine's real events name themselves; a conference event names its conference.
    ChannelTable channels;
    auto registry = HandlerRegistry::CreateStandard();
    TBLK blk(channels, *registry);
    blk.EvConference.Set([](int32_t, std::span<const int32_t>, bool) { throw std::runtime_error("table full"); });
    blk.EvConference.Fire(7, {}, false);
    EXPECT_EQ(log.Lines().back(), "[Debug] TBLK.EvConference(ConfId=7): EXCEPTION: table full");
}

// ---- Conference reports -------------------------------------------------------------------

namespace {

// The subscriber is attached on request and not in a constructor, because the engine treats a live
// conference differently when nobody listens. Each callback is kept as id:node count:D or L.
struct ConfFixture : BlkFixture {
    void Attach() {
        Blk().EvConference.Set([this](int32_t id, std::span<const int32_t> nodes, bool deleted) {
            reports.push_back(std::to_string(id) + ":" + std::to_string(nodes.size()) + ":" + (deleted ? "D" : "L"));
        });
    }
    // The deleted flag travels in the top bit of the id, so conference 9 deleted is sent as
    // 0x80000009. Two more bytes follow the id, which puts the node list at byte 8 of the message,
    // four bytes per node.
    void Report(int32_t confId, bool deleted, std::vector<int32_t> nodes) {
        std::string m = Bytes({0x6D, msConferenceInfo}) +
                        Le32(static_cast<int32_t>(static_cast<uint32_t>(confId) | (deleted ? 0x80000000u : 0))) +
                        Bytes({0, 0});
        for (int32_t n : nodes) m += Le32(n);
        Blk().OnComPort(m);
    }
    std::vector<std::string> reports;
};

}  // namespace

// With no subscriber a live conference has no owner, so the engine answers with a destroy command.
// A deleted one is already gone and needs no answer.
TEST(ConferenceReport, WithoutSubscriberLiveConferencesAreTornDown) {
    ConfFixture f;
    f.Report(9, false, {1, 2});
    EXPECT_EQ(f.Recorder.Sent(), std::vector<std::string>{CmdDestroyConference(9)});
    EXPECT_EQ(f.Recorder.TracesWith("BLK")[0], "TBLK.OnComPort [Msg=msConferenceInfo, Nodes={1,2}, ConfId=9, Deleted=0]");
    f.Recorder.Clear();
    f.Report(9, true, {});
    EXPECT_TRUE(f.Recorder.Sent().empty());
    EXPECT_EQ(f.Recorder.TracesWith("BLK")[0], "TBLK.OnComPort [Msg=msConferenceInfo, Nodes={}, ConfId=9, Deleted=1]");
}

// The first live report moves id 9 from PendingConfs to ActiveConfs. Node 1, still in
// insConference, goes to insHold, loses its timeout and peer (both become -1) and has its queue
// processed. 7680 and -1 address no node and change nothing, yet they count among the four nodes
// the subscriber is given.
TEST(ConferenceReport, PendingConferenceIsConfirmedAndItsMembersHeld) {
    ConfFixture f;
    f.Attach();
    f.Blk().PendingConfs = {9};
    f.Node(1).IntState = insConference;
    f.Node(1).TimeOut = 5000;
    f.Node(1).PeerNode = 4;
    f.Node(2).IntState = insConnected;
    f.Report(9, false, {1, 2, 7680, -1});
    EXPECT_TRUE(f.Blk().PendingConfs.empty());
    EXPECT_EQ(f.Blk().ActiveConfs, std::vector<int32_t>{9});
    EXPECT_EQ(f.Node(1).IntState, insHold);
    EXPECT_EQ(f.Node(1).State, 13);
    EXPECT_EQ(f.Node(1).TimeOut, -1);
    EXPECT_EQ(f.Node(1).PeerNode, -1);
    EXPECT_EQ(f.Node(2).IntState, insConnected);  // not in a conference state: untouched
    EXPECT_EQ(f.Calls, std::vector<std::string>{"ProcessQueue 1"});
    EXPECT_EQ(f.reports, std::vector<std::string>{"9:4:L"});
    EXPECT_TRUE(f.Recorder.Sent().empty());
}

// Id 3 stays active, since the report names 9 alone. Node 1 keeps insConference, so a deleted
// report by itself does not move its members on.
TEST(ConferenceReport, DeletedReportEndsAnActiveConference) {
    ConfFixture f;
    f.Attach();
    f.Blk().ActiveConfs = {3, 9};
    f.Node(1).IntState = insConference;
    f.Report(9, true, {1});
    EXPECT_EQ(f.Blk().ActiveConfs, std::vector<int32_t>{3});
    EXPECT_EQ(f.Node(1).IntState, insConference);
    EXPECT_EQ(f.reports, std::vector<std::string>{"9:1:D"});
}

// A conference the switch refuses before confirming it ends there, and its owner is told.
TEST(ConferenceReport, PendingConferenceReportedDeletedIsReportedClosed) {
    ConfFixture f;
    f.Attach();
    f.Blk().PendingConfs = {9};
    f.Report(9, true, {});
    EXPECT_TRUE(f.Blk().PendingConfs.empty());
    EXPECT_TRUE(f.Blk().ActiveConfs.empty());
    EXPECT_EQ(f.reports, std::vector<std::string>{"9:0:D"});
    EXPECT_TRUE(f.Recorder.Sent().empty());
}

// An id in neither list belongs to nobody here. The subscriber is not called for it, live or
// deleted, even though it is attached.
TEST(ConferenceReport, UnknownConferenceIsTornDownUnlessDeleted) {
    ConfFixture f;
    f.Attach();
    f.Report(12, false, {1});
    EXPECT_EQ(f.Recorder.Sent(), std::vector<std::string>{CmdDestroyConference(12)});
    f.Recorder.Clear();
    f.Report(12, true, {1});
    EXPECT_TRUE(f.Recorder.Sent().empty());
    EXPECT_TRUE(f.reports.empty());
}

// Nodes are read in whole groups of four bytes. The second message has 7 bytes of list, so node 1
// is read and the last three bytes are dropped. Conference 9 is active, so both reports still
// reach the subscriber.
TEST(ConferenceReport, OddNodeListBytesAreNotRead) {
    ConfFixture f;
    f.Attach();
    f.Blk().ActiveConfs = {9};
    f.Blk().OnComPort(Bytes({0x6D, msConferenceInfo}) + Le32(9) + Bytes({0}));  // 7 bytes: no list
    f.Blk().OnComPort(Bytes({0x6D, msConferenceInfo}) + Le32(9) + Bytes({0, 0}) + Le32(1) + Bytes({1, 2, 3}));
    EXPECT_EQ(f.reports, (std::vector<std::string>{"9:0:L", "9:1:L"}));
}

// ---- External voice ----------------------------------------------------------------------------

TEST(ExtVoice, ReportsCodeListAndBytesToTheEngine) {
    BlkFixture f;
    std::vector<std::string> events;
    f.Blk().EvExtVoice.Set([&](int32_t node, uint8_t code, std::string_view list, uint8_t b6, uint8_t b5) {
        events.push_back(std::to_string(node) + "|" + std::to_string(code) + "|" + std::string(list) + "|" +
                         std::to_string(b6) + "|" + std::to_string(b5));
    });
    // Offsets in the body: code at 0, node at 1 to 4, single bytes at 5 and 6, list from 7 on. The
    // event passes byte 6 before byte 5. The last two bytes do not fill a list entry and are left
    // out, which gives 10,-20.
    std::string body = Bytes({3}) + Le32(2) + Bytes({5, 6}) + Le32(10) + Le32(-20) + Bytes({1, 2});
    // True means the message was taken as external voice, not that an event fired: the short ones
    // below return true as well.
    EXPECT_TRUE(f.Blk().OnExtVoiceMessage(Bytes({212}) + body));
    EXPECT_EQ(events, std::vector<std::string>{"2|3|10,-20|6|5"});
    EXPECT_EQ(f.Calls, std::vector<std::string>{"OnExtVoice 2 10,-20 6 5 3"});
    // Shorter than 7 bytes after the type byte: ignored.
    EXPECT_TRUE(f.Blk().OnExtVoiceMessage(Bytes({212}) + body.substr(0, 6)));
    EXPECT_TRUE(f.Blk().OnExtVoiceMessage(Bytes({212})));
    EXPECT_EQ(events.size(), 1u);
    // A message-service report is not a voice event.
    EXPECT_FALSE(f.Blk().OnExtVoiceMessage(Bytes({212, 0x65}) + body));
    EXPECT_EQ(events.size(), 1u);
}

TEST(ExtVoice, OnlyNodesInRangeReachTheEngine) {
    BlkFixture f;
    f.SetChannel(7679, "SPY", "test");
    std::vector<int32_t> fired;
    f.Blk().EvExtVoice.Set([&](int32_t node, uint8_t, std::string_view, uint8_t, uint8_t) { fired.push_back(node); });
    for (int32_t node : {kNodeCount, -1, 7679}) f.Blk().OnExtVoiceMessage(Bytes({212, 3}) + Le32(node) + Bytes({5, 6}));
    EXPECT_EQ(fired, std::vector<int32_t>{7679});
}
