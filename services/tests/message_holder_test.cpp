/*
 * Tests the message holder's two lookups, by UIDL and by a generated token, and the text helpers
 * beside them. The token test checks form and uniqueness over 2000 values, while fixed dates pin
 * down the exact layout.
 */
#include "services/message_holder.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/cp1251.h"
#include "services/text_utils.h"

namespace varn {
namespace {

TEST(MessageHolder, UIDLLookupsFindTheFirstPairWithoutRegardToCase) {
    tMessageHolder h;
    // Cyrillic letters in code page 1251 show that case folding goes beyond ASCII.
    const std::string letter(std::string("Письмо-1"_cp1251));
    const std::string upper(std::string("ПИСЬМО-1"_cp1251));
    h.AddByUIDL(letter, 10);
    h.AddByUIDL(upper, 20);  // an existing key is not replaced
    EXPECT_EQ(h.FindByUIDL(upper), 10);
    h.RemoveByUIDL(upper);
    // Both pairs were stored; removing the first brings the second into view.
    EXPECT_EQ(h.FindByUIDL(letter), 20);
    h.RemoveByUIDL(letter);
    EXPECT_EQ(h.FindByUIDL(letter), -1);
    h.RemoveByUIDL(letter);  // nothing left: no harm
}

// Fifteen digits, "-", four upper-case hex digits.
bool TokenForm(const std::string& t) {
    if (t.size() != 20 || t[15] != '-') return false;
    for (size_t k = 0; k < 15; ++k)
        if (t[k] < '0' || t[k] > '9') return false;
    for (size_t k = 16; k < 20; ++k)
        if (!((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'A' && t[k] <= 'F'))) return false;
    return true;
}

TEST(MessageHolder, UserDataTokensAreNewEachTime) {
    tMessageHolder h;
    std::set<std::string> tokens;
    for (int k = 0; k < 2000; ++k) {
        std::string token;
        h.AddByUserData(k, token);
        ASSERT_TRUE(TokenForm(token)) << token;
        // insert reports false for a value already in the set, so a repeated token fails here.
        ASSERT_TRUE(tokens.insert(token).second) << token;
    }
    const std::string some = *tokens.begin();
    const int32_t value = h.FindByUserData(some);
    EXPECT_GE(value, 0);
    EXPECT_EQ(h.FindByUserData(cp1251::Lower(some)), value);
    h.RemoveByUserData(some);
    EXPECT_EQ(h.FindByUserData(some), -1);
}

TEST(UniqueToken, DateTimeThenFourHexDigits) {
    // The date reads day, month, two-digit year, then time and milliseconds: 17 12 26 13 45 07
    // 123. The number 2623 is 0A3F in hex, padded to four digits.
    EXPECT_EQ(NewUniqueToken(platform::DateTime{2026, 12, 17, 13, 45, 7, 123}, 2623), "171226134507123-0A3F");
    EXPECT_EQ(NewUniqueToken(platform::DateTime{2001, 1, 2, 0, 0, 0, 5}, 65535), "020101000000005-FFFF");
}

TEST(SplitZeroSeparated, ItemsEndAtZeroBytesOrTheEnd) {
    struct Case {
        std::string block;
        std::vector<std::string> items;
    };
    // A zero byte ends an item, so a final one adds no empty item after it, yet a lone zero byte
    // gives one empty item.
    const Case cases[] = {
        {std::string("a\0\0b", 4), {"a", "", "b"}},
        {std::string("Name=1\0Kind=2\0", 14), {"Name=1", "Kind=2"}},
        {std::string("abc"), {"abc"}},
        {std::string("\0", 1), {""}},
        {std::string(), {}},
    };
    for (const Case& c : cases) {
        // The old entry shows that the list is cleared first.
        std::vector<std::string> list = {"old"};
        SplitZeroSeparated(list, c.block.data(), c.block.size());
        EXPECT_EQ(list, c.items);
    }
    std::vector<std::string> list = {"old"};
    // A null block gives an empty list whatever its size says.
    SplitZeroSeparated(list, nullptr, 10);
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace varn
