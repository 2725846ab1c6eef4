// Event slots of the hardware control object towards the session engine. A slot holds an operation
// bound to its object; a multicast event has five positions fired in order 0..4. A subscriber's
// exception is caught and logged with the event, its first argument and the position, so that the
// other subscribers and the caller go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "log/caught_failure.h"

namespace varn {

namespace blk_event_detail {
// "TBLK.EvCall(Node=3)": the event and its first argument (the node, or the conference).
template <typename First, typename... Rest>
std::string Describe(const char* name, const char* firstName, const First& first, const Rest&...) {
    std::string out = "TBLK.";
    out += name;
    if constexpr (std::is_integral_v<First>) {
        out += '(';
        out += firstName;
        out += '=';
        out += std::to_string(first);
        out += ')';
    }
    return out;
}
}  // namespace blk_event_detail

template <typename... Args>
class BlkEvent {
public:
    using Handler = std::function<void(Args...)>;

    // name and firstName only word the log line of a failing subscriber.
    explicit BlkEvent(const char* name = "Event", const char* firstName = "Node") : name_(name), firstName_(firstName) {}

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
            LogCaughtFailure(blk_event_detail::Describe(name_, firstName_, args...));
        }
    }

private:
    Handler handler_;
    const char* name_;
    const char* firstName_;
};

template <typename... Args>
class BlkMulticastEvent {
public:
    static constexpr size_t kPositions = 5;
    using Handler = std::function<void(Args...)>;

    explicit BlkMulticastEvent(const char* name = "Event", const char* firstName = "Node")
        : name_(name), firstName_(firstName) {}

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
        for (size_t i = 0; i < kPositions; ++i) {
            if (!handlers_[i]) continue;
            try {
                handlers_[i](args...);
            } catch (...) {
                LogCaughtFailure(blk_event_detail::Describe(name_, firstName_, args...) + " subscriber " +
                                 std::to_string(i));
            }
        }
    }

private:
    std::array<Handler, kPositions> handlers_;
    const char* name_;
    const char* firstName_;
};

}  // namespace varn
