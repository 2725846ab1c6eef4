/*
 * Checks the byte string that holds a node's pending commands and the functions that add, pop and
 * drop its entries. Entries lie one after another as length byte, 4-byte time and packet, and a
 * lone 0xFF byte marks the end of a sequence. All state is in the string itself, so the tests
 * compare its bytes or the packets popped from it.
 */
#include <gtest/gtest.h>

#include "blk/command_queue.h"
#include "blk_test_support.h"

using namespace varn;
using varn::test::Bytes;
using varn::test::Le32;

namespace {

std::string Packet(int code, int32_t node) { return Bytes({code}) + Le32(node); }

// Works on a copy. The loop ends because a pop on a non-empty queue takes something off even when
// it returns nothing. One "|" stands for a whole run of end marks.
std::vector<std::string> Drain(std::string q) {
    std::vector<std::string> out;
    while (!q.empty()) {
        auto e = QueuePop(q);
        out.push_back(e ? e->Packet : "|");
    }
    return out;
}

}  // namespace

// The length byte counts time and packet but not itself: 4 + 5 = 9. An end mark has neither length
// nor time.
TEST(CommandQueue, EntriesHaveTheLengthTimeAndPacketLayout) {
    std::string q;
    ASSERT_TRUE(QueueAdd(q, Packet(0x04, 7), 2000));
    EXPECT_EQ(q, Bytes({9}) + Le32(2000) + Packet(0x04, 7));
    QueueAddSequenceEnd(q);
    ASSERT_TRUE(QueueInsertFront(q, Packet(0xFD, 7), 5000));
    EXPECT_EQ(q, Bytes({9}) + Le32(5000) + Packet(0xFD, 7) + Bytes({9}) + Le32(2000) + Packet(0x04, 7) +
                     Bytes({0xFF}));
    auto e = QueuePop(q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Packet, Packet(0xFD, 7));
    EXPECT_EQ(e->Time, 5000);
}

// Nothing comes back for end marks and for an empty queue alike, so a caller has to look at the
// queue to tell them apart.
TEST(CommandQueue, PopAtSequenceEndsRemovesTheRunAndReturnsNothing) {
    std::string q;
    QueueAddSequenceEnd(q);
    QueueAddSequenceEnd(q);
    QueueAdd(q, Packet(0x04, 1), -1);
    EXPECT_FALSE(QueuePop(q));
    auto e = QueuePop(q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Packet, Packet(0x04, 1));
    EXPECT_EQ(e->Time, -1);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(QueuePop(q));
}

// A 250-byte packet gives length 254. With 251 the length would be 255, which is 0xFF and would
// read as an end mark. The empty packet is refused too, hence three traces.
TEST(CommandQueue, PacketLengthLimits) {
    test::BlkRecorder rec;
    std::string q;
    EXPECT_TRUE(QueueAdd(q, std::string(250, '\x16'), 0));
    EXPECT_EQ(static_cast<uint8_t>(q[0]), 254);
    auto e = QueuePop(q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Packet.size(), 250u);
    // One byte more cannot be stored: it is refused with a trace and the queue keeps its content.
    QueueAdd(q, Packet(0x04, 1), 0);
    std::string before = q;
    std::string phrase = Bytes({0x16}) + Le32(3) + Bytes({0}) + std::string(245, '\x01');
    ASSERT_EQ(phrase.size(), 251u);
    EXPECT_FALSE(QueueAdd(q, phrase, 2000));
    EXPECT_FALSE(QueueInsertFront(q, phrase, 2000));
    EXPECT_FALSE(QueueAdd(q, "", 0));
    EXPECT_EQ(q, before);
    auto traces = rec.TracesWith("BLK");
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[0], "CmdQueue: packet not queued, length out of range [Node=3, Code=0x16, Length=251]");
}

// The first entry claims 9 bytes with 2 left, the second claims 3, too few for the time, and the
// third claims 200 with 5 left. Past such a length no next entry can be located.
TEST(CommandQueue, AnEntryThatCannotBeReadWholeEmptiesTheQueue) {
    for (std::string q : {Bytes({9, 0, 0}), Bytes({3, 0, 0, 0, 0}), Bytes({200}) + Le32(0) + "x"}) {
        EXPECT_FALSE(QueuePop(q));
        EXPECT_TRUE(q.empty());
    }
}

TEST(CommandQueue, DropSequenceRemovesUpToAndIncludingTheEndMarks) {
    std::string q;
    QueueAdd(q, Packet(0x04, 1), 0);
    QueueAdd(q, Packet(0x16, 1), 0);
    QueueAddSequenceEnd(q);
    QueueAddSequenceEnd(q);
    QueueAdd(q, Packet(0x03, 1), 0);
    // Both marks go with the first run. The second call finds no mark at all and therefore empties
    // the queue.
    QueueDropSequence(q);
    EXPECT_EQ(Drain(q), (std::vector<std::string>{Packet(0x03, 1)}));
    QueueDropSequence(q);
    EXPECT_TRUE(q.empty());
    QueueDropSequence(q);  // empty stays empty
    EXPECT_TRUE(q.empty());
}

// Trim drops entries until it meets 0xFE, which then stands alone, or 0x0A, which stays in front
// of the rest. Seek does the same for the code it is given and for 0x0A, but passes over 0xFE.
TEST(CommandQueue, TrimAndSeek) {
    const std::string fe = Bytes({0xFE}) + std::string(35, '\x01');
    struct Case {
        const char* what;
        std::vector<std::string> entries;  // "|" is a sequence end mark
        int seek;                          // -1: QueueTrim
        std::vector<std::string> left;
    } cases[] = {
        {"take request becomes the only entry",
         {Packet(0x04, 1), fe, Packet(0x06, 1)}, -1, {fe}},
        {"0x0A goes back to the front, the rest is kept",
         {Packet(0x04, 1), Packet(0x0A, 1), Packet(0x06, 1)}, -1, {Packet(0x0A, 1), Packet(0x06, 1)}},
        {"nothing found empties the queue", {Packet(0x04, 1), Packet(0x06, 1)}, -1, {}},
        {"a sequence end stops the trim after removing it",
         {Packet(0x04, 1), "|", fe}, -1, {fe}},
        {"seek keeps only the dial entry", {Packet(0x04, 1), Packet(0x06, 1), Packet(0x03, 1)}, 0x06,
         {Packet(0x06, 1)}},
        {"seek stops at 0x0A too", {Packet(0x0A, 2), Packet(0x06, 1)}, 0x06, {Packet(0x0A, 2), Packet(0x06, 1)}},
        {"seek does not look for take requests", {fe, Packet(0x06, 1)}, 0x06, {Packet(0x06, 1)}},
    };
    for (const auto& c : cases) {
        std::string q;
        for (const auto& e : c.entries) {
            if (e == "|") QueueAddSequenceEnd(q);
            else QueueAdd(q, e, 3000);
        }
        if (c.seek < 0) QueueTrim(q);
        else QueueSeek(q, static_cast<uint8_t>(c.seek));
        EXPECT_EQ(Drain(q), c.left) << c.what;
    }
}

// Drain ignores times, so this is checked apart: an entry put back must carry its own 777, not the
// 2000 of the dropped one.
TEST(CommandQueue, TrimKeepsTheTimeOfTheEntryItKeeps) {
    std::string q;
    QueueAdd(q, Packet(0x04, 1), 2000);
    QueueAdd(q, Packet(0x0A, 1), 777);
    QueueTrim(q);
    auto e = QueuePop(q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Time, 777);
}
