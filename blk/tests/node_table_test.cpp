/*
 * Checks how a node's description and state are stored and looked up. Channel records go in
 * through SetChannel or StoreChannel, and HandlerOf then matches their line type and direction
 * against the handler registry, while name search and prefix text read the same records. Ownership
 * and start-up state live in NodeRec, which the last tests read and set directly. The _cp1251
 * suffix matters because record texts and registry keys are in that code page, so they are turned
 * into UTF-8 only for failure messages.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "blk_test_support.h"
#include "platform/cp1251.h"

using namespace varn;
using varn::test::BlkFixture;
using varn::test::MakeChannelRec;

// The two-argument Find takes line type and direction apart. An empty direction is a key of its
// own: it finds a handler for "ПА" but none for "СЛМ", which needs its direction named.
TEST(HandlerRegistry, StandardTableServesEveryRowWithItsClass) {
    auto r = HandlerRegistry::CreateStandard();
    EXPECT_EQ(r->Size(), 21u);
    struct Case {
        std::string_view lineType, direction;
        // A reference, because type_info objects cannot be copied; what typeid returns lives until
        // the program ends.
        const std::type_info& type;
    } cases[] = {
        {"ПА"_cp1251, "", typeid(TPAHandler)},
        {"ПА"_cp1251, "двунапр"_cp1251, typeid(TPAHandler)},
        {"гарнитура"_cp1251, "", typeid(TGarnHandler)},
        {"СЛМ"_cp1251, "исход"_cp1251, typeid(TSLMoutHandler)},
        {"СЛ"_cp1251, "входящ"_cp1251, typeid(TSLinHandler)},
        {"МГЛ"_cp1251, "", typeid(TMGLHandler)},
        {"АЛ"_cp1251, "двунапр"_cp1251, typeid(TALInOutHandler)},
        {"АДАСЭ(а)"_cp1251, "двунапр"_cp1251, typeid(TSLMInOutHandler)},
        {"АДАСЭ(д)"_cp1251, "двунапр"_cp1251, typeid(TAdaseDInOutHandler)},
        {"ММедиа"_cp1251, "исход"_cp1251, typeid(TMMediaHandler)},
        // Without regard to letter case, Cyrillic included.
        {"мгл"_cp1251, "ДВУНАПР"_cp1251, typeid(TMGLHandler)},
        {"ммедиа"_cp1251, "", typeid(TMMediaHandler)},
    };
    for (const auto& c : cases) {
        TChanelHandler* h = r->Find(c.lineType, c.direction);
        // ASSERT rather than EXPECT, since the next check dereferences the pointer.
        ASSERT_NE(h, nullptr) << cp1251::ToUtf8(c.lineType);
        // typeid of the dereferenced pointer gives the object's own class, so a handler of a
        // derived or base class in the wrong row fails here.
        EXPECT_EQ(typeid(*h), c.type) << cp1251::ToUtf8(c.lineType);
    }
    EXPECT_EQ(r->Find("", ""), nullptr);
    EXPECT_EQ(r->Find("СЛМ"_cp1251, ""), nullptr);
    EXPECT_EQ(r->Find("АЛ"_cp1251, "вход"_cp1251), nullptr);
    // An overlong key must give null like any unknown one.
    EXPECT_EQ(r->Find(std::string(200, 'x')), nullptr);
    // The class tree of the subscriber and multimedia lines.
    EXPECT_NE(dynamic_cast<TSLMoutHandler*>(r->Find("АДАСЭ(д)\\двунапр"_cp1251)), nullptr);
    // The one-argument Find takes type and direction joined by a backslash. dynamic_cast also
    // accepts derived classes, so these two lines check inheritance, where the table above checks
    // the exact class.
    EXPECT_NE(dynamic_cast<TSLMInOutHandler*>(r->Find("ММедиа\\двунапр"_cp1251)), nullptr);
}

// Blanks and tabs around both parts are removed before the lookup. A blank line type, an unknown
// one and a node number just outside the table at either end all give null.
TEST(NodeTable, HandlerOfTrimsLineTypeAndDirection) {
    BlkFixture f;
    f.SetChannel(100, " ПА "_cp1251, "");
    f.SetChannel(101, "МГЛ"_cp1251, "  двунапр\t"_cp1251);
    f.SetChannel(102, "", "");
    f.SetChannel(103, "XX", "");
    EXPECT_NE(dynamic_cast<TPAHandler*>(f.Blk().HandlerOf(100)), nullptr);
    EXPECT_NE(dynamic_cast<TMGLHandler*>(f.Blk().HandlerOf(101)), nullptr);
    EXPECT_EQ(f.Blk().HandlerOf(102), nullptr);
    EXPECT_EQ(f.Blk().HandlerOf(103), nullptr);
    EXPECT_EQ(f.Blk().HandlerOf(-1), nullptr);
    EXPECT_EQ(f.Blk().HandlerOf(kNodeCount), nullptr);
    // A new description replaces the old one and takes effect at once.
    f.SetChannel(103, "ПА"_cp1251, "двунапр"_cp1251);
    EXPECT_NE(f.Blk().HandlerOf(103), nullptr);
}

// StoreChannel answers with the node number, or -1 when it refuses the record. The last valid node
// is 7679, so 7680 fails on range, while node 5 fails because its record is cut to 786 bytes.
TEST(NodeTable, StoreChannelKeepsOnlyRecordsForValidNodes) {
    BlkFixture f;
    EXPECT_EQ(f.Blk().StoreChannel(MakeChannelRec(7679, "A", "ПА"_cp1251, "")), 7679);
    EXPECT_EQ(f.Blk().StoreChannel(MakeChannelRec(7680, "A", "ПА"_cp1251, "")), -1);
    EXPECT_EQ(f.Blk().StoreChannel(MakeChannelRec(-5, "A", "ПА"_cp1251, "")), -1);
    EXPECT_EQ(f.Blk().StoreChannel(MakeChannelRec(5, "A", "ПА"_cp1251, "").substr(0, 786)), -1);
    EXPECT_EQ(f.Blk().ChannelAt(7679)->Name(), "A");
}

// A counted field is a length byte followed by its text. The name's length is at offset 5 and its
// text may fill offsets 6 to 28, 23 characters, which is why the line type's length byte sits at
// 29.
TEST(NodeTable, CountedFieldsNeverRunPastTheirLimit) {
    std::string raw = MakeChannelRec(1, "", "", "");
    // Both false lengths are above 127, so they are negative where char is signed; they must be
    // read as unsigned bytes for the cut to 23 and 10 to work.
    raw[5] = static_cast<char>(200);   // name claims 200 characters
    raw[29] = static_cast<char>(255);  // line type too
    ChannelRec rec;
    ASSERT_TRUE(rec.Assign(raw));
    EXPECT_EQ(rec.Name().size(), 23u);
    EXPECT_EQ(rec.LineType().size(), 10u);
    EXPECT_EQ(rec.Counted(786, 50).size(), 0u);
    EXPECT_EQ(rec.NodeTextSlot(13), "");
}

// Node 300 is stored before node 200, so the result 200 shows that node order decides between
// equal names, not the order of storing.
TEST(NodeTable, FindNodeByNameIgnoresCaseAndTrimsOnlyTheQuery) {
    BlkFixture f;
    f.SetChannel(300, "ПА"_cp1251, "", "Оператор"_cp1251);
    f.SetChannel(200, "МГЛ"_cp1251, "", "ОПЕРАТОР"_cp1251);
    f.SetChannel(400, "ПА"_cp1251, "", " trunk"_cp1251);
    EXPECT_EQ(f.Blk().FindNodeByName("  оператор "_cp1251), 200);  // two matches: the lower node
    EXPECT_EQ(f.Blk().FindNodeByName("trunk"), -1);                // stored names are not trimmed
    // A query that is blank after trimming matches nothing, so it cannot pick up a node with an
    // empty name.
    EXPECT_EQ(f.Blk().FindNodeByName("   "), -1);
    EXPECT_EQ(f.Blk().FindNodeByName(""), -1);
    // The typed searches find the name first and check the line type afterwards. "оператор" leads
    // to node 200, an "МГЛ" line, so the "ПА" search fails although node 300 has the same name and
    // the right type.
    EXPECT_EQ(f.Blk().FindMGLNode("оператор"_cp1251), 200);
    EXPECT_EQ(f.Blk().FindPANode("оператор"_cp1251), -1);  // the first match is not a "ПА" line
    f.SetChannel(500, "АДАСЭ(д)"_cp1251, "двунапр"_cp1251, "ad");
    EXPECT_EQ(f.Blk().FindAdaseDNode("AD"), 500);
}

// A node's slot has three cases: a non-zero length gives its own text; length 0 followed by a zero
// byte means deliberately empty; length 0 followed by a non-zero byte hands over to the system
// slot of the same number.
TEST(NodeTable, NodePrefixTextFallsBackOnlyForAnEmptySlot) {
    BlkFixture f;
    std::string sys(SystemParamBlock::kSize, '\0');
    // System slots start at offset 762 and are 11 bytes apart, so slot 1 begins at 773.
    auto putSys = [&](size_t slot, std::string_view raw) { sys.replace(762 + 11 * slot, raw.size(), raw); };
    putSys(0, std::string("\x03SYS", 4));
    putSys(1, std::string("\x04SYS1", 5));
    // The length is passed explicitly because a string built from the bare literal would end at
    // its first zero byte.
    putSys(2, std::string("\x00\x00", 2));
    ASSERT_TRUE(f.Blk().SystemParams().Replace(sys));
    std::string rec = MakeChannelRec(600, "n", "ПА"_cp1251, "");
    test::SetNodeTextSlot(rec, 0, std::string("\x02NT", 3));
    test::SetNodeTextSlot(rec, 1, std::string("\x00\x00", 2));  // explicitly empty: no fall-back
    test::SetNodeTextSlot(rec, 2, std::string("\x00\x01", 2));  // empty: system slot, itself empty
    test::SetNodeTextSlot(rec, 3, std::string("\x00\x01", 2));  // empty: system slot 3 (zeros)
    f.Blk().StoreChannel(rec);
    std::string rec2 = MakeChannelRec(601, "m", "ПА"_cp1251, "");
    // The second byte is 7 here and 1 above: both cause the fall-back, so its exact value does not
    // matter.
    test::SetNodeTextSlot(rec2, 0, std::string("\x00\x07", 2));
    test::SetNodeTextSlot(rec2, 1, std::string("\x00\x07", 2));
    f.Blk().StoreChannel(rec2);
    EXPECT_EQ(f.Blk().NodePrefixText(600, 0), "NT");
    EXPECT_EQ(f.Blk().NodePrefixText(600, 1), "");
    EXPECT_EQ(f.Blk().NodePrefixText(600, 2), "");
    EXPECT_EQ(f.Blk().NodePrefixText(600, 3), "");
    EXPECT_EQ(f.Blk().NodePrefixText(601, 0), "SYS");
    EXPECT_EQ(f.Blk().NodePrefixText(601, 1), "SYS1");
    // A node or slot number out of range gives an empty text and no system text, even for slot 0,
    // where the system has "SYS".
    EXPECT_EQ(f.Blk().NodePrefixText(-1, 0), "");
    EXPECT_EQ(f.Blk().NodePrefixText(7680, 0), "");
    EXPECT_EQ(f.Blk().NodePrefixText(600, 13), "");
    EXPECT_EQ(f.Blk().NodePrefixText(600, -1), "");
}

// The limit is 16 indexes without the extended flag and 32 with it: 20 is refused in the first
// case and accepted in the second.
TEST(NodeTable, IsValidAONIndex) {
    struct Case {
        int32_t index;
        bool extended, valid;
    } cases[] = {{0, false, true}, {15, false, true}, {16, false, false}, {20, false, false},
                 {20, true, true}, {31, true, true},  {32, true, false},  {-1, true, false}};
    for (const auto& c : cases) EXPECT_EQ(TBLK::IsValidAONIndex(c.index, c.extended), c.valid) << c.index;
}

// Owner -1 means free, the service's own number means ours, anything else belongs to another
// service. A node outside the table is neither free nor ours.
TEST(NodeTable, OwnershipQueries) {
    BlkFixture f;
    f.Node(1).Owner = BlkFixture::kOwnId;
    f.Node(2).Owner = 5;
    EXPECT_TRUE(f.Blk().IsNodeFree(0));
    EXPECT_FALSE(f.Blk().IsNodeFree(1));
    EXPECT_TRUE(f.Blk().IsNodeMine(1));
    EXPECT_FALSE(f.Blk().IsNodeMine(2));
    EXPECT_FALSE(f.Blk().IsNodeMine(0));
    EXPECT_FALSE(f.Blk().IsNodeFree(-1));
    EXPECT_FALSE(f.Blk().IsNodeMine(kNodeCount));
    // Before registration nobody's node is ours, not even a free one.
    f.Blk().SetIdentity(ServiceIdentity{});
    f.Node(3).Owner = -1;
    EXPECT_FALSE(f.Blk().IsNodeMine(3));
}

// Uses the real start instead of the fixture, so it sees the state the service begins with. The
// first, a middle and the last node stand for the table.
TEST(StartUp, ResetsEveryNodeAndLeavesItFree) {
    HardwareControl hc = HardwareControl::Start();
    TBLK& blk = *hc.Blk;
    EXPECT_TRUE(blk.HardwareLinkDown());
    EXPECT_EQ(blk.NextConfNo, 1);
    EXPECT_TRUE(blk.PendingConfs.empty());
    for (int32_t n : {0, 100, 7679}) {
        const NodeRec& r = *blk.NodeAt(n);
        EXPECT_EQ(r.Owner, -1);
        EXPECT_EQ(r.State, 0);
        EXPECT_EQ(r.IntState, insIdle);
        EXPECT_EQ(r.TimeOut, -1);
        EXPECT_EQ(r.PeerNode, -1);
        EXPECT_EQ(r.WaitNode, -1);
        EXPECT_EQ(r.DtmfTimeOut, -1);
        EXPECT_TRUE(r.CmdQueue.empty());
    }
}

TEST(StartUp, ChanResetReportsStateZeroOnlyForOwnNodes) {
    BlkFixture f;
    std::vector<int> states;
    // Node and state are packed into one number, so node 4 with state 0 gives 400. Node 5 is not
    // ours and would show up as 500 if it were reported.
    f.Blk().EvState.Set(1, [&](int32_t node, uint8_t s) { states.push_back(node * 100 + s); });
    f.Node(4).Owner = BlkFixture::kOwnId;
    f.Node(4).IntState = insConnected;
    f.Node(4).CmdQueue = "x";
    f.Node(4).WaitNode = 3;
    TDefaultHandler h;
    h.ChanReset(f.Blk(), f.Node(4));
    h.ChanReset(f.Blk(), f.Node(5));
    EXPECT_EQ(states, std::vector<int>{400});
    EXPECT_EQ(f.Node(4).IntState, insIdle);
    EXPECT_EQ(f.Node(4).WaitNode, -1);
    EXPECT_TRUE(f.Node(4).CmdQueue.empty());
    EXPECT_EQ(f.Node(4).Owner, BlkFixture::kOwnId);  // ownership is not the handler's business
}
