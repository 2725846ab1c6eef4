/*
 * Checks how nodes change hands between services. TakeNode has three outcomes: it reports at once,
 * sends a request that starts with byte 7, or puts the request in the node's queue; the tests tell
 * them apart by the recorded messages, the collected results and the queue. The server's answers
 * arrive through NodeOwnerResult or OnNodeOwnerMessage, which update the node and fire
 * EvTakeResult. LoadNodeOwner and OnChannelList update nodes as well but fire no such event.
 */
#include <gtest/gtest.h>

#include "blk/command_queue.h"
#include "blk/hardware_packets.h"
#include "blk_test_support.h"
#include "log/service_log.h"
#include "log/tests/service_log_capture.h"

using namespace varn;
using varn::test::BlkFixture;
using varn::test::Bytes;
using varn::test::Le32;

namespace {

// The arguments of one EvTakeResult call. With the defaulted comparison a test can match the whole
// list, and so also the number and order of the events.
struct TakeResult {
    int32_t node;
    int mode;
    int32_t owner;
    bool operator==(const TakeResult&) const = default;
};

struct OwnershipFixture : BlkFixture {
    OwnershipFixture() {
        // The callback keeps a pointer to this fixture, so the fixture must not be copied or moved
        // after construction.
        Blk().EvTakeResult.Set(1, [this](int32_t n, uint8_t m, int32_t o) { results.push_back({n, m, o}); });
    }
    std::vector<TakeResult> results;
};

// Spells out the wire layout by hand, so that Encode is checked against something other than
// itself. Node, mode, owner, cause and info take 4+1+4+4+4 = 17 bytes. The extension takes 18, a
// size that counts its own field: 4+4+4 and six zero bytes. Together that is 35.
std::string OwnerRecBytes(int32_t node, int mode, int32_t owner, int32_t cause, int32_t info, int32_t a, int32_t b) {
    return Le32(node) + Bytes({mode}) + Le32(owner) + Le32(cause) + Le32(info) + Le32(18) + Le32(a) + Le32(b) +
           std::string(6, '\0');
}

}  // namespace

// Decode also accepts the first 17 bytes alone and then fills in the extension, size 18 and both
// values -1. With 16 bytes the info field is incomplete and nothing is returned.
TEST(NodeOwnerRec, EncodesAndDecodesBothForms) {
    NodeOwnerRec r;
    r.Node = 12;
    r.Mode = 1;
    r.Owner = 42;
    r.Cause = -3;
    r.Info = 9;
    r.ExtA = 100;
    r.ExtB = 200;
    std::string bytes = r.Encode();
    EXPECT_EQ(bytes, OwnerRecBytes(12, 1, 42, -3, 9, 100, 200));
    auto back = NodeOwnerRec::Decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ExtA, 100);
    EXPECT_EQ(back->ExtB, 200);
    auto shortForm = NodeOwnerRec::Decode(bytes.substr(0, 17));
    ASSERT_TRUE(shortForm);
    EXPECT_EQ(shortForm->Info, 9);
    EXPECT_EQ(shortForm->ExtSize, 18);
    EXPECT_EQ(shortForm->ExtA, -1);
    EXPECT_EQ(shortForm->ExtB, -1);
    EXPECT_FALSE(NodeOwnerRec::Decode(bytes.substr(0, 16)));
}

// The third argument travels as the cause, and the extension values come from the node itself. The
// message is the 35-byte record behind its command byte, 36 in all. TimeOut 4000 marks the node as
// waiting; the result event has to wait for the server's answer.
TEST(TakeNode, SendsTheTakeRequestAndStartsTheWait) {
    OwnershipFixture f;
    f.Node(3).OwnerExtA = 11;
    f.Node(3).OwnerExtB = 22;
    f.Blk().TakeNode(3, 1, 5);
    auto sent = f.Recorder.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Bytes({7}) + OwnerRecBytes(3, 1, BlkFixture::kOwnId, 5, 0, 11, 22));
    EXPECT_EQ(sent[0].size(), 36u);
    EXPECT_EQ(f.Node(3).TimeOut, 4000);
    EXPECT_TRUE(f.results.empty());
    EXPECT_TRUE(f.Recorder.TracesWith("BLK").empty());  // take requests are not traced
}

// The requested state already holds, so no answer from the server is needed; the caller still gets
// its event, as after a real take.
TEST(TakeNode, OnANodeAlreadyOursReportsAtOnceWithoutAMessage) {
    OwnershipFixture f;
    f.Node(3).Owner = BlkFixture::kOwnId;
    f.Blk().TakeNode(3, 1, 0);
    EXPECT_TRUE(f.Recorder.Sent().empty());
    EXPECT_EQ(f.results, (std::vector<TakeResult>{{3, 1, BlkFixture::kOwnId}}));
}

// The counterpart for mode 0: the node has no owner to release, and the event reports owner -1.
TEST(TakeNode, FreeOfAFreeNodeReportsAtOnce) {
    OwnershipFixture f;
    f.Blk().TakeNode(4, 0, 0);
    EXPECT_TRUE(f.Recorder.Sent().empty());
    EXPECT_EQ(f.results, (std::vector<TakeResult>{{4, 0, -1}}));
}

// A TimeOut of 3000 means the node still waits for an earlier answer. With the link up, the
// request to free it must queue behind that wait, and the running TimeOut stays as it is.
TEST(TakeNode, FreeOnAWaitingNodeIsDeferredUnlessTheHardwareIsDown) {
    OwnershipFixture f;
    f.Blk().SetHardwareLinkDown(false);
    f.Node(5).Owner = BlkFixture::kOwnId;
    f.Node(5).TimeOut = 3000;
    f.Blk().TakeNode(5, 0, 2);
    EXPECT_TRUE(f.Recorder.Sent().empty());
    EXPECT_EQ(f.Node(5).TimeOut, 3000);
    // QueuePop takes the entry off the string it is given, so it works on a copy and the node's
    // own queue stays intact.
    std::string q = f.Node(5).CmdQueue;
    auto e = QueuePop(q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Time, -1);
    // The queued form differs from the sent one in its first byte, 0xFE in place of 7; the record
    // behind it is the same.
    EXPECT_EQ(e->Packet, Bytes({0xFE}) + OwnerRecBytes(5, 0, BlkFixture::kOwnId, 2, 0, -1, -1));

    // The same request while the hardware link is down goes out at once.
    f.Node(6).Owner = BlkFixture::kOwnId;
    // Node 6 is set up exactly like node 5, which leaves the link state as the one difference
    // between the two outcomes.
    f.Node(6).TimeOut = 3000;
    f.Blk().SetHardwareLinkDown(true);
    f.Blk().TakeNode(6, 0, 2);
    auto sent = f.Recorder.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Bytes({7}) + OwnerRecBytes(6, 0, BlkFixture::kOwnId, 2, 0, -1, -1));
    EXPECT_EQ(f.Node(6).TimeOut, 4000);
    EXPECT_TRUE(f.Node(6).CmdQueue.empty());
}

// All three nodes belong to service 9 and are waiting, so neither shortcut for an already reached
// state applies. Modes 1 and 3 go out at once, mode 5 lands in the queue.
TEST(TakeNode, TakeAndModeThreeNeverWaitModeFiveDoes) {
    OwnershipFixture f;
    f.Blk().SetHardwareLinkDown(false);
    for (int n : {1, 2, 3}) {
        f.Node(n).Owner = 9;
        f.Node(n).TimeOut = 2000;
    }
    f.Blk().TakeNode(1, 1, 0);
    f.Blk().TakeNode(2, 3, 0);
    f.Blk().TakeNode(3, 5, 0);
    EXPECT_EQ(f.Recorder.Sent().size(), 2u);
    EXPECT_FALSE(f.Node(3).CmdQueue.empty());
}

TEST(TakeNode, NodeOutOfRangeSendsNothing) {
    OwnershipFixture f;
    f.Blk().TakeNode(kNodeCount, 1, 0);
    f.Blk().TakeNode(-1, 0, 0);
    EXPECT_TRUE(f.Recorder.Sent().empty());
    EXPECT_TRUE(f.results.empty());
    // Each refused call leaves one trace line, the one sign of it, as there is neither a message
    // nor an event.
    EXPECT_EQ(f.Recorder.TracesWith("BLK").size(), 2u);
}

// Each case starts from a connected node with State 2 and a running wait. Modes 4 and 5 clear the
// owner although 9 is passed in, and mode 5 also moves the node to hold with State 1. A negative
// cause makes the node idle in modes 3 and 8 but not in 6.
TEST(ApplyNodeOwner, ModesChangeOwnerAndState) {
    struct Case {
        int mode;
        int32_t owner, cause;
        int32_t wantOwner;
        uint8_t wantIntState, wantState;
    } cases[] = {
        {1, 9, 0, 9, insConnected, 2},                 // someone else's: state untouched
        {3, 9, 0, 9, insConnected, 2},
        {3, 9, -3, 9, insIdle, 2},                     // negative cause: idle
        {4, 9, 0, -1, insConnected, 2},
        {5, 9, 0, -1, insHold, 1},
        {6, 9, -1, 9, insConnected, 2},
        {8, 9, -1, 9, insIdle, 2},                     // any other mode: as 3
        {8, 9, 0, 9, insConnected, 2},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that no case sees what an earlier one changed.
        OwnershipFixture f;
        f.Node(2).IntState = insConnected;
        f.Node(2).State = 2;
        f.Node(2).TimeOut = 4000;
        f.Blk().LoadNodeOwner(2, c.mode, c.owner, c.cause, 0);
        EXPECT_EQ(f.Node(2).Owner, c.wantOwner) << c.mode;
        EXPECT_EQ(f.Node(2).IntState, c.wantIntState) << c.mode;
        EXPECT_EQ(f.Node(2).State, c.wantState) << c.mode;
        // Whatever the mode, the loaded owner ends the wait for an answer.
        EXPECT_EQ(f.Node(2).TimeOut, -1) << c.mode;
        EXPECT_TRUE(f.Recorder.Sent().empty()) << c.mode;
        EXPECT_TRUE(f.results.empty()) << c.mode;  // loading fires no event
    }
}

TEST(ApplyNodeOwner, FreedWithCauseZeroResetsTheNode) {
    OwnershipFixture f;
    f.Node(2).Owner = BlkFixture::kOwnId;
    f.Node(2).IntState = insConnected;
    f.Node(2).CmdQueue = "q";
    f.Blk().LoadNodeOwner(2, 0, -1, 5, 0);  // a cause keeps the node's state
    EXPECT_EQ(f.Node(2).Owner, -1);
    EXPECT_EQ(f.Node(2).IntState, insConnected);
    // The node is already free at this point, yet it is still reset: cause 0 is what decides, not
    // a change of owner.
    f.Blk().LoadNodeOwner(2, 0, -1, 0, 0);
    EXPECT_EQ(f.Node(2).IntState, insIdle);
    EXPECT_TRUE(f.Node(2).CmdQueue.empty());
}

// When the node becomes ours its line state is not known yet, so a status query goes out and the
// node waits in insWStatus with TimeOut 5000. The extension values are kept in the node, where
// TakeNode picks them up for later requests.
TEST(ApplyNodeOwner, TakenByThisServiceQueriesTheStatus) {
    OwnershipFixture f;
    NodeOwnerRec rec;
    rec.Node = 8;
    rec.Mode = 1;
    rec.Owner = BlkFixture::kOwnId;
    rec.ExtA = 5;
    rec.ExtB = 6;
    f.Blk().NodeOwnerResult(rec);
    EXPECT_EQ(f.Node(8).IntState, insWStatus);
    EXPECT_EQ(f.Node(8).TimeOut, 5000);
    EXPECT_EQ(f.Node(8).OwnerExtA, 5);
    EXPECT_EQ(f.Node(8).OwnerExtB, 6);
    EXPECT_EQ(f.Recorder.Sent(), std::vector<std::string>{CmdGetNodeStatus(8)});
    EXPECT_EQ(f.results, (std::vector<TakeResult>{{8, 1, BlkFixture::kOwnId}}));
}

TEST(ServerMessages, OwnershipReportInBothLengths) {
    OwnershipFixture f;
    // Short form: only 17 bytes of the record are taken, the extension is filled in.
    f.Blk().OnNodeOwnerMessage(Bytes({107}) + OwnerRecBytes(4, 1, 9, 0, 0, 77, 88).substr(0, 17));
    EXPECT_EQ(f.Node(4).Owner, 9);
    EXPECT_EQ(f.Node(4).OwnerExtA, -1);
    // One byte short of the full 36, the message counts as the short form: the 77 it carries is
    // ignored and the extension stays -1.
    f.Blk().OnNodeOwnerMessage(Bytes({107}) + OwnerRecBytes(4, 1, 9, 0, 0, 77, 88).substr(0, 34));  // 35 bytes
    EXPECT_EQ(f.Node(4).OwnerExtA, -1);
    f.Blk().OnNodeOwnerMessage(Bytes({107}) + OwnerRecBytes(4, 1, 9, 0, 0, 77, 88));
    EXPECT_EQ(f.Node(4).OwnerExtA, 77);
    EXPECT_EQ(f.Node(4).OwnerExtB, 88);
    // Three reports give three events, although the owner was 9 after the first and did not change
    // again.
    EXPECT_EQ(f.results.size(), 3u);
    // Too short, or for a node outside the table: ignored.
    f.Blk().OnNodeOwnerMessage(Bytes({107}) + OwnerRecBytes(4, 4, 9, 0, 0, 0, 0).substr(0, 16));
    f.Blk().OnNodeOwnerMessage(Bytes({107}) + OwnerRecBytes(7680, 1, 9, 0, 0, 0, 0));
    f.Blk().OnNodeOwnerMessage(Bytes({107}) + OwnerRecBytes(-1, 1, 9, 0, 0, 0, 0));
    EXPECT_EQ(f.results.size(), 3u);
    // The cut message asked for mode 4, which would have cleared the owner; 9 shows that it was
    // not applied.
    EXPECT_EQ(f.Node(4).Owner, 9);
}

// After a 4-byte header the list holds one little-endian word per node, 4 + 4 * 7680 = 30724
// bytes. The low 28 bits are the owner, all ones meaning none, and bit 28 selects mode 3 with
// cause -3. So 0x10000007 is owner 7 in mode 3.
TEST(ServerMessages, ChannelListLoadsEveryNonZeroWord) {
    OwnershipFixture f;
    varn::testing::ServiceLogCapture log;
    std::string list = Bytes({111, 0, 0, 0});
    std::vector<uint32_t> words(kNodeCount, 0);
    words[0] = 5;                        // owner 5: mode 1
    words[1] = BlkFixture::kOwnId;       // ours: status query
    words[2] = 0x0FFFFFFF;               // no owner: mode 0
    words[3] = 0x1FFFFFFF;               // bit 28 with all ones: mode 3, owner -1
    words[4] = 0x10000007;               // bit 28: mode 3, owner 7, cause -3 makes it idle
    words[7679] = 3;
    for (uint32_t w : words) list += Le32(static_cast<int32_t>(w));
    ASSERT_EQ(list.size(), 30724u);
    // Node 4 starts on hold so that the change to idle can be seen.
    f.Node(4).IntState = insHold;
    f.Node(6).Owner = 99;                // a zero word leaves the node alone
    EXPECT_TRUE(f.Blk().OnChannelList(list));
    EXPECT_EQ(f.Node(0).Owner, 5);
    EXPECT_EQ(f.Node(1).Owner, BlkFixture::kOwnId);
    EXPECT_EQ(f.Node(1).IntState, insWStatus);
    EXPECT_EQ(f.Node(2).Owner, -1);
    EXPECT_EQ(f.Node(3).Owner, -1);
    EXPECT_EQ(f.Node(4).Owner, 7);
    EXPECT_EQ(f.Node(4).IntState, insIdle);
    EXPECT_EQ(f.Node(6).Owner, 99);
    EXPECT_EQ(f.Blk().NodeAt(7679)->Owner, 3);
    // Node 1 is the one node that became ours, so it alone is queried.
    EXPECT_EQ(f.Recorder.Sent(), std::vector<std::string>{CmdGetNodeStatus(1)});
    EXPECT_TRUE(f.results.empty());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[System] Loading channels...", "[System] Loading channels...OK"}));
}

TEST(ServerMessages, ShortChannelListLoadsOnlyTheWholeWordsItHolds) {
    OwnershipFixture f;
    // Header, two whole words and half of a third. The two spare bytes are dropped and node 2
    // keeps owner -1, yet the call succeeds; it fails when even the header is incomplete.
    std::string list = Bytes({111, 0, 0, 0}) + Le32(5) + Le32(6) + Bytes({7, 0});
    EXPECT_TRUE(f.Blk().OnChannelList(list));
    EXPECT_EQ(f.Node(0).Owner, 5);
    EXPECT_EQ(f.Node(1).Owner, 6);
    EXPECT_EQ(f.Node(2).Owner, -1);
    EXPECT_FALSE(f.Blk().OnChannelList(Bytes({111, 0})));
}
