// Which nodes each scenario session holds, so that the per-call operations of the channel sessions
// table (open, find, suspend, resume, destroy, release) look at a session's own nodes instead of
// walking all 7680 slots. The table keeps it in step with every change of a slot's session
// identifier, under the hardware control object's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "blk/channel_table.h"

namespace varn {

// A copy of one session's nodes, in node order: the handlers called for each may change the
// bindings, so callers walk a copy. Almost every session holds one or two nodes.
class tSessionNodes {
public:
    void push_back(int32_t node) {
        if (count_ < inline_.size()) inline_[count_] = node;
        else more_.push_back(node);
        ++count_;
    }
    size_t size() const { return count_; }
    int32_t operator[](size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

private:
    std::array<int32_t, 8> inline_{};
    std::vector<int32_t> more_;
    size_t count_ = 0;
};

class tSessionNodeIndex {
public:
    tSessionNodeIndex();

    // The node's session identifier changes from oldID to newID (0: none).
    void Rebind(int32_t node, int32_t oldID, int32_t newID);
    // The nodes bound to the session, in node order; none for identifier 0.
    void NodesOf(int32_t sessionID, tSessionNodes& out) const;
    // The first node bound to the session, or -1.
    int32_t FirstNode(int32_t sessionID) const { return sessionID == 0 ? -1 : head_[Find(sessionID)].Node; }

private:
    // Open addressing over session identifiers; more slots than nodes, so that at least half stay
    // empty and probes stay short.
    static constexpr size_t kSlots = 16384;
    static_assert(kSlots >= 2 * static_cast<size_t>(kNodeCount) && (kSlots & (kSlots - 1)) == 0);
    struct Slot {
        int32_t SessionID = 0;  // 0: empty
        int32_t Node = -1;      // first node of the session's list
    };
    static size_t Home(int32_t sessionID) { return (static_cast<uint32_t>(sessionID) * 2654435761u) & (kSlots - 1); }
    // The slot of the identifier, or an empty slot where it would go.
    size_t Find(int32_t sessionID) const;
    void Remove(size_t slot);
    void Unlink(int32_t node, int32_t sessionID);
    void Link(int32_t node, int32_t sessionID);

    std::unique_ptr<Slot[]> head_;
    std::unique_ptr<int32_t[]> next_;  // per node: the next node of the same session, or -1
};

}  // namespace varn
