/*
 * Maps a session to its nodes with a hash table of list heads and one shared array of links,
 * indexed by node. A node has a single link and so can be in one list only, which is why Rebind
 * unlinks it from the old session before linking it to the new one.
 */
#include "engine/session_node_index.h"

namespace varn {

tSessionNodeIndex::tSessionNodeIndex()
    : head_(std::make_unique<Slot[]>(kSlots)), next_(std::make_unique<int32_t[]>(kNodeCount)) {
    for (int32_t n = 0; n < kNodeCount; ++n) next_[n] = -1;
}

size_t tSessionNodeIndex::Find(int32_t sessionID) const {
    // Ends because each used slot holds at least one node, which leaves empty slots to stop at.
    size_t i = Home(sessionID);
    while (head_[i].SessionID != 0 && head_[i].SessionID != sessionID) i = (i + 1) & (kSlots - 1);
    return i;
}

void tSessionNodeIndex::Remove(size_t hole) {
    // Backward-shift deletion: later members of the probe run move up, so no tombstones pile up.
    head_[hole] = Slot{};
    for (size_t i = (hole + 1) & (kSlots - 1); head_[i].SessionID != 0; i = (i + 1) & (kSlots - 1)) {
        const size_t home = Home(head_[i].SessionID);
        // The entry may fill the hole when its home does not lie cyclically in (hole, i].
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        // With a hole at 5, an entry at 6 whose home is 5 moves to 5, and 6 becomes the hole.
        head_[hole] = head_[i];
        head_[i] = Slot{};
        hole = i;
    }
}

void tSessionNodeIndex::Unlink(int32_t node, int32_t sessionID) {
    const size_t slot = Find(sessionID);
    if (head_[slot].SessionID == 0) return;
    int32_t* link = &head_[slot].Node;
    while (*link >= 0 && *link != node) link = &next_[*link];
    if (*link != node) return;
    *link = next_[node];
    next_[node] = -1;
    if (head_[slot].Node < 0) Remove(slot);
}

void tSessionNodeIndex::Link(int32_t node, int32_t sessionID) {
    const size_t slot = Find(sessionID);
    if (head_[slot].SessionID == 0) head_[slot] = Slot{sessionID, -1};
    // Keeps the list ascending: adding 5 to 3, 9 stops at the link of 3.
    int32_t* link = &head_[slot].Node;
    while (*link >= 0 && *link < node) link = &next_[*link];
    if (*link == node) return;
    next_[node] = *link;
    *link = node;
}

void tSessionNodeIndex::Rebind(int32_t node, int32_t oldID, int32_t newID) {
    if (!IsValidNode(node) || oldID == newID) return;
    if (oldID != 0) Unlink(node, oldID);
    if (newID != 0) Link(node, newID);
}

void tSessionNodeIndex::NodesOf(int32_t sessionID, tSessionNodes& out) const {
    if (sessionID == 0) return;
    for (int32_t n = head_[Find(sessionID)].Node; n >= 0; n = next_[n]) out.push_back(n);
}

}  // namespace varn
