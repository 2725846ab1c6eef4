// TGuardedRef: a process-wide pointer that other threads call through while its owner may be
// clearing it. Use holds it for the length of the call, and Clear waits until no such call is in
// progress (as does Set), so the object can be destroyed right after.
#pragma once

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

}  // namespace varn
