// Named waiting queues of 32-bit members (as a rule session identifiers) that scenarios use to
// queue calls, for example for operators. Results: 0 success, 1 failure; ErrorCode receives 0 or
// kErrorNoQueue; Position is -1 until an operation sets it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace varn {

class tSystemQueues {
public:
    static constexpr int32_t kErrorNoQueue = 0x7000008;

    int32_t QueueAdd(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position);
    int32_t QueueFind(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position);
    int32_t QueueRemove(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position);
    // Every occurrence from every queue; emptied queues stay.
    int32_t QueueRemoveEverywhere(int32_t Member, int32_t* ErrorCode);
    // -1 when the queue does not exist.
    int32_t QueueLength(int32_t QueueID);

    // The key of a queue: its identifier as eight upper-case hex digits.
    static std::string QueueKey(int32_t QueueID);

private:
    struct Queue {
        uint32_t ID;
        std::vector<int32_t> Members;
    };
    Queue* Find(int32_t QueueID);
    // QueueFind, and with remove also QueueRemove: Position of the first occurrence of Member.
    int32_t Locate(int32_t QueueID, int32_t Member, int32_t* ErrorCode, int32_t* Position, bool remove);

    std::mutex lock_;
    std::vector<Queue> queues_;
};

}  // namespace varn
