#include "log/line_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varn;

namespace {

struct Line {
    std::string text;
    int tag;
};

std::vector<Line> Lines(const tLineBatch<int>& b) {
    std::vector<Line> out;
    for (size_t i = 0; i < b.Size(); ++i) out.push_back({std::string(b.Text(i)), b.TagOf(i)});
    return out;
}

void ExpectLines(const tLineBatch<int>& b, const std::vector<Line>& want, const std::string& what) {
    const std::vector<Line> got = Lines(b);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << what << " line " << i;
        EXPECT_EQ(got[i].tag, want[i].tag) << what << " line " << i;
    }
}

}  // namespace

// Texts of any length (empty ones, a burst past what the batch keeps after Clear) come out whole,
// in order and with their tags, also after lines were taken from the front and after a swap.
TEST(LineBatch, LinesComeOutInOrderWithTheirTagsThroughPopSwapAndClear) {
    struct Case {
        const char* name;
        size_t lines, length;
        size_t popped;
    };
    const Case cases[] = {
        {"one line", 1, 10, 0},
        {"empty texts", 5, 0, 2},
        {"all taken from the front", 4, 7, 4},
        {"a burst past the kept buffers", 3000, 200, 1},
    };
    for (const Case& c : cases) {
        tLineBatch<int> batch;
        std::vector<Line> want;
        for (size_t i = 0; i < c.lines; ++i) {
            std::string text(c.length, static_cast<char>('a' + i % 26));
            if (c.length > 0) text[0] = static_cast<char>('0' + i % 10);
            batch.Add(text, static_cast<int>(i) - 1);
            want.push_back({text, static_cast<int>(i) - 1});
        }
        for (size_t i = 0; i < c.popped; ++i) batch.PopFront();
        want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.popped));
        ExpectLines(batch, want, c.name);
        EXPECT_EQ(batch.Empty(), want.empty()) << c.name;

        tLineBatch<int> other;
        other.Swap(batch);
        EXPECT_TRUE(batch.Empty()) << c.name;
        ExpectLines(other, want, std::string(c.name) + ", swapped");

        // After Clear (buffers kept or given back) the batch takes new lines as a new one does.
        other.Clear();
        EXPECT_TRUE(other.Empty()) << c.name;
        other.Add("after", 7);
        other.Add("", 8);
        ExpectLines(other, {{"after", 7}, {"", 8}}, std::string(c.name) + ", cleared");
    }
}
