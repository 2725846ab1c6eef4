// The TBLK side of the channel commands: trace lines, conferences and the one-second pass.
#include <gtest/gtest.h>

#include "blk/blk.h"
#include "handler_harness.h"
#include "platform/cp1251.h"

using namespace varn;
using namespace varn::test;

// Each wrapped command leaves one "TBLK." line with its arguments. The hndlr field reads 1 for
// node 1, which is set up with a line type, and 0 for node 3, which the test never sets up, so the
// line is traced even without a handler.
TEST(ChannelCommands, TraceLineOfEveryWrappedCommand) {
    Harness h;
    h.Setup(1, {.LineType = "DEF", .Direction = "test"});
    h.Recorder.Clear();
    TBLK& b = h.Blk();
    b.ChanReset(1);
    b.TerminateSequence(1);
    b.ChanOn(1);
    b.ChanOff(1);
    b.ChanOff(3, 7);
    // The "%s" must come out unchanged in the trace, which shows that the number is treated as
    // data and not as a format string.
    b.ChanBridge(1, 2, "5%s");
    b.ChanHold(3);
    b.ChanAlerting(1, 1);
    b.DialDTMF(3, "1");
    b.DialNumber(3, "12", 1, -1);
    b.ConnectPhraseEx(3, "abcd", 1);
    b.ConnMatr(3, 1);
    b.ConnNodeToListen(3, 1);
    // Adds no line to the expected list below, so this call is not traced in the "TBLK." form.
    b.ModemOperation(1, 1, 0, "");
    // The same prefix also carries the SEND2BLK lines of outgoing packets; the filter below keeps
    // only texts that start with "TBLK.".
    auto traces = h.Recorder.TracesWith("BLK");
    std::vector<std::string> wrapped;
    for (const auto& t : traces)
        if (t.rfind("TBLK.", 0) == 0) wrapped.push_back(t);
    EXPECT_EQ(wrapped, (std::vector<std::string>{
                           "TBLK.ChanReset [Node=1, hndlr=1]",
                           "TBLK.TerminateSequence [Node=1, hndlr=1]",
                           "TBLK.ChanOn [Node=1, hndlr=1]",
                           "TBLK.ChanOff [Node=1, hndlr=1]",
                           "TBLK.ChanOff [Node=3, rsn=7, hndlr=0]",
                           "TBLK.ChanBridge [Node=1, Node2=2, Number=\"5%s\", hndlr=1]",
                           "TBLK.ChanHold [Node=3, hndlr=0]",
                           "TBLK.ChanAlerting [Node=1, hndlr=1]",
                           "TBLK.DialDTMF [Node=3, Number=\"1\", hndlr=0]",
                           "TBLK.DialNumber [Node=3, Number=\"12\", AONIndex=1, CallCategory=-1, hndlr=0]",
                           "TBLK.ConnectPhraseEx [Node=3, Len=4, PlayOnes=1, hndlr=0]",
                           "TBLK.ConnMatr [Node1=3, Node2=1, hndlr=0]",
                           "TBLK.ConnNodeToListen [Node=3, Node2Listen=1, hndlr=0]",
                       }));
}

// Follows conference numbers from creation through confirmation to destruction. A new number waits
// in PendingConfs until the hardware reports it, then moves to ActiveConfs.
TEST(ChannelCommands, Conferences) {
    Harness h;
    h.Setup(1, {.LineType = "DEF", .Direction = "test", .IntState = insHold});
    TBLK& b = h.Blk();
    // An unlikely start value, so the check after the failed call proves that the output argument
    // was left alone.
    int32_t id = -5;
    b.SetHardwareLinkDown(true);
    EXPECT_FALSE(b.CreateConference(1, id));
    EXPECT_EQ(id, -5);
    b.SetHardwareLinkDown(false);
    h.Recorder.Clear();
    ASSERT_TRUE(b.CreateConference(1, id));
    EXPECT_EQ(id, 2);
    int32_t second = 0;
    ASSERT_TRUE(b.CreateConference(1, second));
    EXPECT_EQ(second, 3);
    EXPECT_EQ(b.PendingConfs, (std::vector<int32_t>{2, 3}));

    // Forgotten before it was confirmed: its report is answered with a destroy.
    EXPECT_TRUE(b.DestroyConference(2));
    // 0x6D leads the message, 0x10 is msConferenceInfo (16), and 02000000 is conference 2 in
    // little-endian order.
    std::string report = Hex("6D 10 02000000 0000 01000000");
    b.OnComPort(report);
    // Confirmed: destroying it asks the hardware and stays active until reported deleted.
    b.OnComPort(Hex("6D 10 03000000 0000 01000000"));
    EXPECT_EQ(b.ActiveConfs, (std::vector<int32_t>{3}));
    // False here does not mean that nothing happened: the request went out, as the last entry of
    // the sent list shows. Number 99 is unknown, so it also returns false but sends nothing.
    EXPECT_FALSE(b.DestroyConference(3));
    EXPECT_EQ(b.ActiveConfs, (std::vector<int32_t>{3}));
    EXPECT_FALSE(b.DestroyConference(99));
    std::vector<std::string> sent;
    for (const auto& m : h.Recorder.Sent()) sent.push_back(ToHex(m));
    // 08 marks a command, 10 is cmCreateConference and 11 is cmDestroyConference. The creates
    // carry node 1 and then the number; the destroy of 2 comes from the late report, not from the
    // DestroyConference call.
    EXPECT_EQ(sent, (std::vector<std::string>{"08100100000002000000", "08100100000003000000", "081102000000",
                                              "081103000000"}));

    // Near the top of the 32-bit range the numbering starts again at 1 instead of overflowing.
    // NextConfNo then equals the number just given out.
    b.NextConfNo = 0x7FFFFFFD;
    ASSERT_TRUE(b.CreateConference(1, id));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(b.NextConfNo, 1);
}

TEST(ChannelCommands, TimerTickServesOnlyConfiguredOwnNodes) {
    Harness h;
    TBLK& b = h.Blk();
    // Node 5: own but without a line type; node 6: own; node 7: not owned.
    b.NodeAt(5)->Owner = kHarnessOwnId;
    b.NodeAt(5)->TimeOut = 3000;
    h.Setup(6, {.LineType = "DEF", .Direction = "test", .TimeOut = 3000});
    h.Setup(7, {.LineType = "DEF", .Direction = "test", .TimeOut = 3000, .Owner = -1});
    // An own node with a line type but no handler still counts down, without a time-out call.
    h.Setup(8, {.LineType = "XX", .Direction = "", .IntState = insWReady, .TimeOut = 1000});
    // One tick takes 1000 ms off: node 6 goes from 3000 to 2000, and node 8 from 1000 to 0 with
    // its State still idle.
    b.TimerTick();
    EXPECT_EQ(b.NodeAt(5)->TimeOut, 3000);
    EXPECT_EQ(b.NodeAt(6)->TimeOut, 2000);
    EXPECT_EQ(b.NodeAt(7)->TimeOut, 3000);
    EXPECT_EQ(b.NodeAt(8)->TimeOut, 0);
    EXPECT_EQ(b.NodeAt(8)->State, 0);
}

// The main thread ticks the nodes a range at a time: a range serves its own nodes and no other.
TEST(ChannelCommands, TimerTickOfARangeServesOnlyTheNodesInIt) {
    struct Case {
        int32_t First, End;
        int32_t Node0, Node767, Node768, Node7679;  // TimeOut after the tick
    };
    // First is included and End is not: 0..768 serves node 767 but leaves 768 alone. An empty
    // range serves nobody, and bounds below 0 or beyond kNodeCount are tolerated.
    const Case cases[] = {
        {0, kNodeCount, 2000, 2000, 2000, 2000},
        {0, 768, 2000, 2000, 3000, 3000},
        {768, 1536, 3000, 3000, 2000, 3000},
        {6912, kNodeCount, 3000, 3000, 3000, 2000},
        {768, 768, 3000, 3000, 3000, 3000},
        {-5, 1, 2000, 3000, 3000, 3000},
        {7679, kNodeCount + 9, 3000, 3000, 3000, 2000},
    };
    for (const Case& c : cases) {
        // A fresh harness per case restarts all four nodes at 3000, so 2000 means served once and
        // 3000 means skipped.
        Harness h;
        for (int32_t node : {0, 767, 768, 7679}) h.Setup(node, {.LineType = "DEF", .Direction = "test", .TimeOut = 3000});
        TBLK& b = h.Blk();
        b.TimerTick(c.First, c.End);
        EXPECT_EQ(b.NodeAt(0)->TimeOut, c.Node0) << c.First << ".." << c.End;
        EXPECT_EQ(b.NodeAt(767)->TimeOut, c.Node767) << c.First << ".." << c.End;
        EXPECT_EQ(b.NodeAt(768)->TimeOut, c.Node768) << c.First << ".." << c.End;
        EXPECT_EQ(b.NodeAt(7679)->TimeOut, c.Node7679) << c.First << ".." << c.End;
    }
}
