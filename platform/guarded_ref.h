// TGuardedRef: a process-wide pointer that other threads call through while its owner may be
// clearing it. Use holds it for the length of the call, and Clear waits until no such call is in
// progress (as does Set), so the object can be destroyed right after.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace varn {

template <typename T>
class TGuardedRef {
public:
    void Set(T* object) {
        std::unique_lock g(lock_);
        object_ = object;
    }
    // Returns what it held, once no call on it is in progress.
    T* Clear() {
        std::unique_lock g(lock_);
        return std::exchange(object_, nullptr);
    }
    // For the owner, which alone sets and clears it.
    T* Get() const {
        std::shared_lock g(lock_);
        return object_;
    }
    // Calls f(object) when there is one; false when there is none.
    template <typename F>
    bool Use(F&& f) const {
        std::shared_lock g(lock_);
        if (!object_) return false;
        f(*object_);
        return true;
    }

private:
    mutable std::shared_mutex lock_;
    T* object_ = nullptr;
};

// TCallGate: the door of an object that other threads call into while its owner may be taking it
// down. Enter admits a call unless the gate is closed; Refuse closes it at once (later calls are
// turned away without waiting), and WaitUntilEmpty returns once every call admitted before has
// left. Between the two the owner can wake calls that wait for something that will not come.
// Calls may nest on one thread; a call turned away holds nothing.
class TCallGate {
public:
    bool Enter() {
        std::lock_guard g(lock_);
        if (closed_) return false;
        ++inside_;
        return true;
    }
    void Leave() {
        std::lock_guard g(lock_);
        if (--inside_ == 0) empty_.notify_all();
    }
    void Open() {
        std::lock_guard g(lock_);
        closed_ = false;
    }
    void Refuse() {
        std::lock_guard g(lock_);
        closed_ = true;
    }
    void WaitUntilEmpty() {
        std::unique_lock g(lock_);
        empty_.wait(g, [this] { return inside_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable empty_;
    int inside_ = 0;
    bool closed_ = true;
};

}  // namespace varn
