/*
 * Checks CP1251 literals, case mapping and UTF-8 conversion, mostly against bytes spelled out as
 * escapes.
 */
#include "platform/cp1251.h"

#include <gtest/gtest.h>

using namespace varn;

TEST(Cp1251, LiteralsBecomeCp1251BytesAtCompileTime) {
    constexpr std::string_view s = "Ошибка ¦ Ёё №"_cp1251;
    // One byte for each character: six letters, a blank, ¦, a blank, two letters, a blank and №
    // make 13. In UTF-8 the text would be longer.
    static_assert(s.size() == 13);
    EXPECT_EQ(s, std::string_view("\xCE\xF8\xE8\xE1\xEA\xE0 \xA6 \xA8\xB8 \xB9"));
}

TEST(Cp1251, CaseFoldingCoversCyrillicAndLatin) {
    struct Case {
        const char* lower;
        const char* upper;
    } cases[] = {
        {"abcxyz", "ABCXYZ"},
        {"\xE0\xFF", "\xC0\xDF"},  // а я / А Я
        {"\xB8", "\xA8"},          // ё / Ё
        {"\xB3\xBF\xBA\xB4", "\xB2\xAF\xAA\xA5"},  // і ї є ґ
        {"\x83\x90\x9A\x9F", "\x81\x80\x8A\x8F"},  // ѓ ђ љ џ
        {"123 _-", "123 _-"},
    };
    // Each row runs in both directions, so a mapping that works only one way fails.
    for (auto& c : cases) {
        EXPECT_EQ(cp1251::Upper(c.lower), c.upper);
        EXPECT_EQ(cp1251::Lower(c.upper), c.lower);
        EXPECT_TRUE(cp1251::EqualsNoCase(c.lower, c.upper));
    }
    // A common prefix is not equality, and the shorter text sorts first.
    EXPECT_FALSE(cp1251::EqualsNoCase("ab", "abc"));
    EXPECT_LT(cp1251::CompareNoCase("ab", "abc"), 0);
    // 0x98 has no character in CP1251, so it must come back unchanged.
    EXPECT_EQ(cp1251::ToUpper('\x98'), '\x98');
}

TEST(Cp1251, Utf8RoundTripAndUnmappable) {
    std::string cp(std::string_view("Привет, мир! «№5»"_cp1251));
    std::string utf = cp1251::ToUtf8(cp);
    EXPECT_EQ(utf, "Привет, мир! «№5»");
    EXPECT_EQ(cp1251::FromUtf8(utf), cp);
    EXPECT_EQ(cp1251::FromUtf8("a\xE4\xB8\xAD" "b"), "a?b");  // a CJK character has no byte
    EXPECT_EQ(cp1251::FromUtf8("x\xC3"), "x?");            // truncated sequence
}
