/*
 * Checks two in-memory stores. The conference tests add session and conference pairs and query
 * them from both sides after a session, a conference or everything is removed. The cache tests
 * append pieces under a key, find or take the joined result, and watch the byte total, which one
 * limit bounds across all keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/conf_manager.h"
#include "services/data_cache.h"

namespace varn {
namespace {

using Ids = std::vector<int32_t>;

TEST(ConfManager, PairsAreKeptOnceAndInOrder) {
    tConfManager m;
    m.AddMember(7, 3);
    m.AddMember(7, 3);
    EXPECT_EQ(m.ConferencesOfSession(7), Ids{3});
    m.AddMember(7, 4);
    m.AddMember(9, 3);
    EXPECT_EQ(m.ConferencesOfSession(7), (Ids{3, 4}));
    EXPECT_EQ(m.MembersOfConference(3), (Ids{7, 9}));
    // Membership belongs to the pair: session 9 shares conference 3 with session 7 but not
    // conference 4.
    EXPECT_TRUE(m.IsMember(7, 4));
    EXPECT_FALSE(m.IsMember(9, 4));

    m.RemoveSession(7);
    EXPECT_TRUE(m.ConferencesOfSession(7).empty());
    EXPECT_EQ(m.MembersOfConference(3), Ids{9});
    EXPECT_TRUE(m.MembersOfConference(4).empty());
    m.RemoveSession(7);  // nothing left of it: no harm
}

TEST(ConfManager, RemovingASessionLeavesItsConferenceEmpty) {
    tConfManager m;
    m.AddMember(7, 3);
    m.AddMember(7, 4);
    m.RemoveSession(7);
    EXPECT_TRUE(m.MembersOfConference(3).empty());
    EXPECT_TRUE(m.MembersOfConference(4).empty());
}

TEST(ConfManager, AClosedConferenceAndAClearLoseTheirPairs) {
    tConfManager m;
    m.AddMember(1, 10);
    m.AddMember(2, 10);
    m.AddMember(2, 11);
    m.RemoveConference(10);
    EXPECT_TRUE(m.MembersOfConference(10).empty());
    EXPECT_EQ(m.ConferencesOfSession(2), Ids{11});
    m.ClearMembers();
    EXPECT_FALSE(m.IsMember(2, 11));
}

TEST(DataCache, PiecesUnderOneKeyJoinInOrder) {
    TSimpleDataCache c;
    EXPECT_EQ(c.AppendData(5, "0123456789"), 10u);
    EXPECT_EQ(c.AppendData(5, "abcde"), 15u);
    // The returned size is that of the key's own item, so it is 1 here and not 16.
    EXPECT_EQ(c.AppendData(6, "x"), 1u);  // another key, another item
    auto item = c.FindData(5);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Size(), 15u);
    EXPECT_EQ(item->Data, "0123456789abcde");
    EXPECT_EQ(c.Count(), 2u);
}

TEST(DataCache, MissingKeysGiveNothingAndRemoveIsHarmless) {
    TSimpleDataCache c;
    EXPECT_FALSE(c.FindData(1));
    c.RemoveData(1);
    // The explicit length makes a two-byte piece that starts with a zero byte.
    c.AppendData(1, std::string("\0\1", 2));
    c.RemoveData(1);
    EXPECT_FALSE(c.FindData(1));
    EXPECT_EQ(c.Count(), 0u);
}

TEST(DataCache, TakingAWholeCollectionEmptiesItsKey) {
    TSimpleDataCache c;
    c.AppendData(3, "ab");
    EXPECT_EQ(c.AppendAndTake(3, "cd"), "abcd");
    EXPECT_FALSE(c.FindData(3));
    EXPECT_EQ(c.AppendAndTake(3, "e"), "e");  // a new collection starts empty
}

TEST(DataCache, ACollectionPastTheLimitIsDroppedUntilTaken) {
    // The limit of 10 covers all items together: 5 bytes under key 1 and 4 under key 2 fit, and 2
    // more do not. Item 1 keeps its 5 bytes.
    TSimpleDataCache c(10);
    EXPECT_EQ(c.AppendData(1, "12345"), 5u);
    EXPECT_EQ(c.AppendData(2, "abcd"), 4u);
    EXPECT_EQ(c.Bytes(), 9u);
    EXPECT_EQ(c.AppendData(2, "ef"), 0u);  // 11 bytes: item 2 loses its data and takes no more
    EXPECT_EQ(c.Bytes(), 5u);
    EXPECT_EQ(c.AppendData(2, "g"), 0u);
    // The dropped item stays as a marker, so later pieces are refused instead of starting a
    // collection that lacks its beginning. Taking it clears the marker.
    EXPECT_EQ(c.FindData(2)->Dropped, true);
    EXPECT_FALSE(c.AppendAndTake(2, "h"));  // the last piece of a dropped collection: none
    EXPECT_FALSE(c.FindData(2));
    EXPECT_EQ(c.AppendAndTake(2, "xyz"), "xyz");  // the next collection is whole again
    EXPECT_FALSE(c.AppendAndTake(1, "678901"));  // 11 bytes would be whole: over the limit too
    EXPECT_EQ(c.Bytes(), 0u);
    // Exactly 10 bytes still fit; the limit itself is allowed.
    EXPECT_EQ(c.AppendData(3, "0123456789"), 10u);
    c.RemoveData(3);
    EXPECT_EQ(c.Bytes(), 0u);
    EXPECT_EQ(c.Count(), 0u);
}

}  // namespace
}  // namespace varn
