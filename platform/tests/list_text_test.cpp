/*
 * Checks that list text splits into items by the quoting rules, and that written text reads back
 * as the same items.
 */
#include "platform/list_text.h"

#include <gtest/gtest.h>

namespace varn {
namespace {

using Items = std::vector<std::string>;

TEST(ListText, ReadingFollowsTheQuotingRules) {
    struct Case {
        std::string text;
        Items items;
    };
    // Commas and blanks both separate. A comma at the very end leaves an empty last item, but a
    // blank after it does not.
    const Case cases[] = {
        {"a=hello world", {"a=hello", "world"}},
        {"  a=1 ,  b=2", {"a=1", "b=2"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"a, ", {"a"}},
        {"\"x=\"\"q\"\"\",y", {"x=\"q\"", "y"}},
        {"\"a, b\"", {"a, b"}},
        {"\"open", {"open"}},                  // unterminated quote runs to the end
        {"\x01\x02 a", {"a"}},
        {"", {}},
        {std::string("a=1\0b", 5), {"a=1"}},  // a zero byte ends the text
    };
    for (const Case& c : cases) EXPECT_EQ(ReadListText(c.text), c.items) << c.text;
}

TEST(ListText, WritingQuotesWhatReadingWouldSplit) {
    // The empty item is written as nothing between two commas, so it stands in the middle, where
    // reading gives it back.
    const Items items = {"plain", "with blank", "with,comma", "with\"quote", "ctl\x1f", "", "x=y"};
    const std::string text = WriteListText(items);
    EXPECT_EQ(text, "plain,\"with blank\",\"with,comma\",\"with\"\"quote\",\"ctl\x1f\",,x=y");
    EXPECT_EQ(ReadListText(text), items);
}

}  // namespace
}  // namespace varn
