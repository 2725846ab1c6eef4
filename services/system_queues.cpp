/*
 * Keeps numbered queues of members in order of arrival and reports zero-based positions in them.
 * The first QueueAdd for a number creates its queue, which stays when its last member is removed:
 * QueueLength then gives 0, against -1 for an unknown number.
 */
#include "services/system_queues.h"

#include <algorithm>
#include <cstdio>

namespace varn {
namespace {

void Store(int32_t* p, int32_t v) {
    if (p) *p = v;
}

}  // namespace

std::string tSystemQueues::QueueKey(int32_t QueueID) {
    // Eight digits and the terminator: 26 becomes "0000001A" and -1 becomes "FFFFFFFF".
    char key[9];
    std::snprintf(key, sizeof key, "%08X", static_cast<uint32_t>(QueueID));
    return key;
}

tSystemQueues::Queue* tSystemQueues::Find(int32_t QueueID) {
    const auto id = static_cast<uint32_t>(QueueID);
    for (Queue& q : queues_)
        if (q.ID == id) return &q;
    return nullptr;
}

int32_t tSystemQueues::QueueAdd(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position) {
    Store(Position, -1);
    std::lock_guard<std::mutex> lock(lock_);
    Queue* q = Find(QueueID);
    if (!q) q = &queues_.emplace_back(Queue{static_cast<uint32_t>(QueueID), {}});
    // A member may be queued more than once; QueueFind and QueueRemove act on its first place,
    // QueueRemoveEverywhere on all of them.
    q->Members.push_back(Member);
    Store(Position, static_cast<int32_t>(q->Members.size()) - 1);
    Store(ErrorCode, 0);
    return 0;
}

int32_t tSystemQueues::Locate(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position, bool remove) {
    // Set before the search, so both a missing queue and a missing member leave -1 here. Only the
    // missing queue counts as an error.
    Store(Position, -1);
    std::lock_guard<std::mutex> lock(lock_);
    Queue* q = Find(QueueID);
    if (!q) {
        Store(ErrorCode, kErrorNoQueue);
        return 1;
    }
    auto it = std::find(q->Members.begin(), q->Members.end(), Member);
    if (it != q->Members.end()) {
        // Worked out before the erase, which invalidates the iterator. Removing 7 from 5, 7, 9
        // reports 1, and 9 then moves to position 1.
        Store(Position, static_cast<int32_t>(it - q->Members.begin()));
        if (remove) q->Members.erase(it);
    }
    Store(ErrorCode, 0);
    return 0;
}

int32_t tSystemQueues::QueueFind(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position) {
    return Locate(QueueID, Member, ErrorCode, Position, false);
}

int32_t tSystemQueues::QueueRemove(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position) {
    return Locate(QueueID, Member, ErrorCode, Position, true);
}

int32_t tSystemQueues::QueueRemoveEverywhere(int32_t Member, int32_t* ErrorCode) {
    std::lock_guard<std::mutex> lock(lock_);
    for (Queue& q : queues_) std::erase(q.Members, Member);
    Store(ErrorCode, 0);
    return 0;
}

int32_t tSystemQueues::QueueLength(int32_t QueueID) {
    std::lock_guard<std::mutex> lock(lock_);
    Queue* q = Find(QueueID);
    return q ? static_cast<int32_t>(q->Members.size()) : -1;
}

}  // namespace varn
