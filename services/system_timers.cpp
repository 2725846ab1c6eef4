#include "services/system_timers.h"

#include <algorithm>
#include <chrono>

#include "log/caught_failure.h"
#include "platform/date_time.h"
#include "platform/thread_priority.h"

namespace varn {

tSystemTimers::tSystemTimers() : tSystemTimers(Options{}) {}

tSystemTimers::tSystemTimers(Options options)
    : tick_(options.TickCount ? std::move(options.TickCount) : std::function<uint32_t()>(&platform::TickCount)),
      lastTimerID_(options.LastTimerID),
      random_(std::move(options.RandomFrom1To10)) {
    if (!random_) {
        random_ = [generator = std::minstd_rand(std::random_device{}())]() mutable {
            return std::uniform_int_distribution<uint32_t>(1, 10)(generator);
        };
    }
    if (options.StartThread) thread_ = std::thread([this] { ThreadBody(); });
}

tSystemTimers::~tSystemTimers() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        onTimer_.reset();
        timers_.clear();
        byID_.clear();
        byOwner_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(stopLock_);
        stop_ = true;
    }
    stopSignal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void tSystemTimers::SetOnTimer(tTimerHandler handler) {
    auto h = handler ? std::make_shared<const tTimerHandler>(std::move(handler)) : nullptr;
    // A handler call in progress ends first: once this returns, the old handler is not running.
    std::lock_guard<std::recursive_mutex> calling(callLock_);
    std::lock_guard<std::mutex> lock(lock_);
    onTimer_ = std::move(h);
}

bool tSystemTimers::InUse(uint32_t id) const { return byID_.count(id) != 0; }

void tSystemTimers::Erase(tTimerList::iterator it) {
    if (auto id = byID_.find(it->TimerID); id != byID_.end() && id->second == it) byID_.erase(id);
    if (auto owner = byOwner_.find(it->Owner); owner != byOwner_.end()) {
        std::vector<uint32_t>& ids = owner->second;
        // A session holds a handful of timers at most.
        if (auto at = std::find(ids.begin(), ids.end(), it->TimerID); at != ids.end()) ids.erase(at);
        if (ids.empty()) byOwner_.erase(owner);
    }
    timers_.erase(it);
}

int32_t tSystemTimers::SetTimer(uint32_t* TimerID, int32_t Owner, int32_t* ErrorCode, uint32_t Interval,
                                bool Periodic) {
    std::lock_guard<std::mutex> lock(lock_);
    const size_t limit = 2 * timers_.size();
    size_t tries = 0;
    uint32_t id;
    do {
        lastTimerID_ += 11;
        if (lastTimerID_ > kLastUsableID || lastTimerID_ == 0)
            lastTimerID_ = random_();
        id = lastTimerID_;
        ++tries;
    } while (InUse(id) && tries <= limit);

    tSystemTimer t;
    t.TimerID = id;
    t.Owner = Owner;
    t.Periodic = Periodic;
    // A period shorter than the resolution would be due again at once: every walk of a pass
    // would fire it and the pass would never end. It counts as the resolution.
    t.Interval = Periodic && Interval < kResolutionMs ? kResolutionMs : Interval;
    t.StartTick = tick_();
    timers_.push_back(t);
    byID_.emplace(id, std::prev(timers_.end()));
    byOwner_[Owner].push_back(id);
    if (TimerID) *TimerID = id;
    if (ErrorCode) *ErrorCode = 0;
    return 0;
}

int32_t tSystemTimers::KillTimer(uint32_t TimerID, int32_t Owner, int32_t* ErrorCode) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = byID_.find(TimerID);
    if (it == byID_.end()) {
        if (ErrorCode) *ErrorCode = kErrorNoTimer;
        return 1;
    }
    // Another session's timer is left alone, without an error.
    if (it->second->Owner == Owner) Erase(it->second);
    if (ErrorCode) *ErrorCode = 0;
    return 0;
}

int32_t tSystemTimers::KillOwnerTimers(int32_t Owner, int32_t* ErrorCode) {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto owner = byOwner_.find(Owner); owner != byOwner_.end()) {
        const std::vector<uint32_t> ids = std::move(owner->second);
        byOwner_.erase(owner);
        for (uint32_t id : ids) {
            auto it = byID_.find(id);
            if (it == byID_.end()) continue;
            timers_.erase(it->second);
            byID_.erase(it);
        }
    }
    if (ErrorCode) *ErrorCode = 0;
    return 0;
}

void tSystemTimers::SeedLastTimerID(uint32_t LastTimerID) {
    std::lock_guard<std::mutex> lock(lock_);
    lastTimerID_ = LastTimerID;
}

std::vector<tSystemTimer> tSystemTimers::Timers() const {
    std::lock_guard<std::mutex> lock(lock_);
    return std::vector<tSystemTimer>(timers_.begin(), timers_.end());
}

int64_t tSystemTimers::Remaining(const tSystemTimer& t, uint32_t now) {
    // The interval is unsigned: 2^31 ms and more are far in the future, not past. The period's
    // start lies up to half the resolution ahead of the clock after an early firing.
    uint32_t elapsed = now - t.StartTick;
    const int64_t past = elapsed > UINT32_MAX - kResolutionMs ? static_cast<int64_t>(elapsed) - (int64_t{1} << 32)
                                                              : static_cast<int64_t>(elapsed);
    return static_cast<int64_t>(t.Interval) - past;
}

uint32_t tSystemTimers::Pass() {
    const uint32_t now = tick_();
    for (;;) {
        bool fired = false;
        int32_t owner = 0;
        uint32_t id = 0, count = 0;
        std::shared_ptr<const tTimerHandler> handler;
        // Held from taking the handler to the end of its call, so SetOnTimer can wait for it.
        std::lock_guard<std::recursive_mutex> calling(callLock_);
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                const int64_t remaining = Remaining(*it, now);
                if (remaining > static_cast<int64_t>(kResolutionMs / 2) || (!it->Periodic && it->FireCount)) continue;
                // The next period starts at the scheduled due time, so periods do not drift.
                it->StartTick = now + static_cast<uint32_t>(remaining);
                ++it->FireCount;
                owner = it->Owner;
                id = it->TimerID;
                count = it->FireCount;
                if (!it->Periodic) Erase(it);
                fired = true;
                break;
            }
            if (fired && owner != 0) handler = onTimer_;
        }
        if (!fired) break;
        if (handler) {
            try {
                (*handler)(owner, id, count);
            } catch (...) {
                // A failing scenario must not stop the clock of every other session.
                LogCaughtFailure("tSystemTimers.OnTimer(Owner=" + std::to_string(owner) + ", TimerID=" +
                                 std::to_string(id) + ")");
            }
        }
    }
    const int32_t spent = static_cast<int32_t>(tick_() - now);
    return spent >= 0 && spent < static_cast<int32_t>(kResolutionMs) ? kResolutionMs - spent : 0;
}

void tSystemTimers::ThreadBody() {
    platform::RaiseCurrentThreadPriority();  // best effort
    std::unique_lock<std::mutex> lock(stopLock_);
    while (!stop_) {
        lock.unlock();
        const uint32_t sleep = Pass();
        lock.lock();
        if (sleep) stopSignal_.wait_for(lock, std::chrono::milliseconds(sleep), [this] { return stop_; });
    }
}

}  // namespace varn
