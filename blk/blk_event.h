// Event slots of the hardware control object towards the session engine. A slot holds an operation
// bound to its object; a multicast event has five positions fired in order 0..4. A subscriber's
// exception is caught and dropped so that the other subscribers and the caller go on.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

namespace varn {

template <typename... Args>
class BlkEvent {
public:
    using Handler = std::function<void(Args...)>;

    void Set(Handler h) { handler_ = std::move(h); }
    template <typename T>
    void Set(T* object, void (T::*method)(Args...)) {
        handler_ = [object, method](Args... a) { (object->*method)(a...); };
    }
    void Clear() { handler_ = nullptr; }
    bool Assigned() const { return static_cast<bool>(handler_); }

    void Fire(Args... args) const {
        if (!handler_) return;
        try {
            handler_(args...);
        } catch (...) {
        }
    }

private:
    Handler handler_;
};

template <typename... Args>
class BlkMulticastEvent {
public:
    static constexpr size_t kPositions = 5;
    using Handler = std::function<void(Args...)>;

    // A position outside 0..4 is ignored.
    void Set(size_t position, Handler h) {
        if (position < kPositions) handlers_[position] = std::move(h);
    }
    template <typename T>
    void Set(size_t position, T* object, void (T::*method)(Args...)) {
        Set(position, [object, method](Args... a) { (object->*method)(a...); });
    }
    void Clear(size_t position) {
        if (position < kPositions) handlers_[position] = nullptr;
    }
    bool Assigned(size_t position) const { return position < kPositions && handlers_[position]; }

    void Fire(Args... args) const {
        for (const auto& h : handlers_) {
            if (!h) continue;
            try {
                h(args...);
            } catch (...) {
            }
        }
    }

private:
    std::array<Handler, kPositions> handlers_;
};

}  // namespace varn
