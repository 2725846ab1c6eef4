// The index of each session's nodes against a plain model (a session identifier per node) under
// many random changes: identifiers that share probe runs, removals in the middle of a run and at
// the wrap of the slot array, sessions with many nodes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/session_node_index.h"

namespace varn {
namespace {

std::vector<int32_t> Nodes(const tSessionNodeIndex& index, int32_t id) {
    tSessionNodes nodes;
    index.NodesOf(id, nodes);
    std::vector<int32_t> out;
    for (size_t i = 0; i < nodes.size(); ++i) out.push_back(nodes[i]);
    return out;
}

TEST(SessionNodeIndex, FollowsEveryRebindInNodeOrder) {
    // Few identifiers (long lists), many (full table), and huge ones near the top of the range.
    const struct {
        int32_t low, high;
    } ranges[] = {{1, 40}, {1, 9000}, {2147475000, 2147483636}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.high);
        tSessionNodeIndex index;
        std::vector<int32_t> model(kNodeCount, 0);
        std::mt19937 rng(range.high);
        std::uniform_int_distribution<int32_t> node(0, kNodeCount - 1), id(range.low, range.high), none(0, 3);
        for (int step = 0; step < 60000; ++step) {
            const int32_t n = node(rng);
            const int32_t to = none(rng) == 0 ? 0 : id(rng);
            index.Rebind(n, model[size_t(n)], to);
            model[size_t(n)] = to;
        }
        std::map<int32_t, std::vector<int32_t>> expected;
        for (int32_t n = 0; n < kNodeCount; ++n)
            if (model[size_t(n)] != 0) expected[model[size_t(n)]].push_back(n);
        for (const auto& [session, nodes] : expected) {
            ASSERT_EQ(Nodes(index, session), nodes) << "session " << session;
            EXPECT_EQ(index.FirstNode(session), nodes.front());
        }
        // Unbinding everything leaves no session behind.
        for (int32_t n = 0; n < kNodeCount; ++n) index.Rebind(n, model[size_t(n)], 0);
        for (const auto& [session, nodes] : expected) EXPECT_EQ(index.FirstNode(session), -1);
        EXPECT_TRUE(Nodes(index, 0).empty());
    }
}

}  // namespace
}  // namespace varn
