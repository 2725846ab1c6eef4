// Millisecond timers that scenario sessions set and kill through system calls. Their own thread
// walks the list every 50 ms and hands each due timer to the engine's timer handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace varn {

struct tSystemTimer {
    uint32_t TimerID = 0;
    int32_t Owner = 0;  // the session that set it; 0 fires for nobody
    bool Periodic = false;
    uint32_t Interval = 0;   // ms
    uint32_t StartTick = 0;  // start of the current period
    uint32_t FireCount = 0;
};

class tSystemTimers {
public:
    using tTimerHandler = std::function<void(int32_t Owner, uint32_t TimerID, uint32_t FireCount)>;

    static constexpr uint32_t kResolutionMs = 50;
    static constexpr uint32_t kLastUsableID = 4294967195u;  // the last 100 values are never used
    static constexpr int32_t kErrorNoTimer = 0x3000010;

    struct Options {
        std::function<uint32_t()> TickCount;  // default: the steady clock
        bool StartThread = true;              // false: the owner drives Pass() itself
        uint32_t LastTimerID = 0;
        std::function<uint32_t()> RandomFrom1To10;  // default: a seeded generator
    };

    tSystemTimers();
    explicit tSystemTimers(Options options);
    ~tSystemTimers();
    tSystemTimers(const tSystemTimers&) = delete;
    tSystemTimers& operator=(const tSystemTimers&) = delete;

    // Set at start-up by the main thread; the handler runs on the timers thread, outside Lock, so it
    // may set and kill timers. A failure it raises is ignored. Waits for a handler call in
    // progress on another thread, so the caller must not hold a lock that the handler takes.
    void SetOnTimer(tTimerHandler handler);

    int32_t SetTimer(uint32_t* TimerID, int32_t Owner, int32_t* ErrorCode, uint32_t Interval, bool Periodic);
    int32_t KillTimer(uint32_t TimerID, int32_t Owner, int32_t* ErrorCode);
    int32_t KillOwnerTimers(int32_t Owner, int32_t* ErrorCode);

    // One pass of the thread: fires every due timer, one per walk; returns the milliseconds to
    // sleep before the next pass.
    uint32_t Pass();

    std::vector<tSystemTimer> Timers() const;  // a copy, in list order
    // Restores the identifier counter (a restart that must not reuse recent identifiers; tests).
    void SeedLastTimerID(uint32_t LastTimerID);

private:
    using tTimerList = std::list<tSystemTimer>;
    void ThreadBody();
    bool InUse(uint32_t id) const;
    // Takes the timer out of the list and the indexes. Under lock_.
    void Erase(tTimerList::iterator it);
    // Milliseconds until the timer is due (negative: overdue).
    static int64_t Remaining(const tSystemTimer& t, uint32_t now);

    std::function<uint32_t()> tick_;
    mutable std::mutex lock_;  // guards the list and its indexes
    tTimerList timers_;        // in the order the timers were set
    // Setting, killing and a session's end find their timers without a walk over all of them.
    std::unordered_map<uint32_t, tTimerList::iterator> byID_;
    std::unordered_map<int32_t, std::vector<uint32_t>> byOwner_;
    std::shared_ptr<const tTimerHandler> onTimer_;
    std::recursive_mutex callLock_;  // held while a handler is taken and called (before lock_)
    uint32_t lastTimerID_;
    std::function<uint32_t()> random_;

    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace varn
