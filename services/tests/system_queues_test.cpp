/*
 * Tests queues of integer members, each found by an integer key. Calls return 0 for success or 1
 * for failure and report an error code and a zero-based position through pointers that may be
 * null. A queue appears with its first member and stays when emptied, which keeps an empty queue
 * (length 0) apart from a missing one (length -1).
 */
#include "services/system_queues.h"

#include <gtest/gtest.h>

namespace varn {
namespace {

TEST(SystemQueues, AddGivesPositionsAndRemoveTakesTheFirst) {
    tSystemQueues q;
    int32_t err = -1, pos = -9;
    EXPECT_EQ(q.QueueAdd(0x1F, 100, &err, &pos), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(q.QueueAdd(0x1F, 100, &err, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(q.QueueAdd(0x1F, 200, &err, &pos), 0);
    EXPECT_EQ(pos, 2);
    // 100 stands at positions 0 and 1. Only the one at 0 goes, so the other moves up to 0 and 200
    // moves from 2 to 1.
    EXPECT_EQ(q.QueueRemove(0x1F, 100, &err, &pos), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(q.QueueFind(0x1F, 100, &err, &pos), 0);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(q.QueueFind(0x1F, 200, &err, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(q.QueueLength(0x1F), 2);
}

TEST(SystemQueues, MissingQueueOrMember) {
    tSystemQueues q;
    int32_t err = 0, pos = 5;
    EXPECT_EQ(q.QueueFind(1, 100, &err, &pos), 1);
    EXPECT_EQ(err, tSystemQueues::kErrorNoQueue);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(q.QueueRemove(1, 100, &err, &pos), 1);
    EXPECT_EQ(err, tSystemQueues::kErrorNoQueue);
    EXPECT_EQ(q.QueueLength(1), -1);

    q.QueueAdd(1, 7, nullptr, nullptr);
    pos = 5;
    EXPECT_EQ(q.QueueRemove(1, 100, &err, &pos), 0);  // absent member: still success
    EXPECT_EQ(err, 0);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(q.QueueFind(1, 100, &err, &pos), 0);
    EXPECT_EQ(pos, -1);
}

TEST(SystemQueues, RemoveEverywhereKeepsEmptiedQueues) {
    tSystemQueues q;
    q.QueueAdd(1, 9, nullptr, nullptr);
    q.QueueAdd(1, 9, nullptr, nullptr);
    q.QueueAdd(2, 8, nullptr, nullptr);
    q.QueueAdd(2, 9, nullptr, nullptr);
    int32_t err = -1;
    EXPECT_EQ(q.QueueRemoveEverywhere(9, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(q.QueueLength(1), 0);
    EXPECT_EQ(q.QueueLength(2), 1);
    EXPECT_EQ(q.QueueRemoveEverywhere(12345, nullptr), 0);
}

TEST(SystemQueues, KeysAreEightUpperCaseHexDigits) {
    EXPECT_EQ(tSystemQueues::QueueKey(0x1F), "0000001F");
    EXPECT_EQ(tSystemQueues::QueueKey(-1), "FFFFFFFF");
    tSystemQueues q;
    q.QueueAdd(-1, 1, nullptr, nullptr);
    EXPECT_EQ(q.QueueLength(-1), 1);
    // This key differs from -1 in the sign bit alone, so the sign has to be part of the key.
    EXPECT_EQ(q.QueueLength(0x7FFFFFFF), -1);
}

}  // namespace
}  // namespace varn
