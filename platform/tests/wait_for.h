// The bounded poll of the tests: waits for a condition, never for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace varn::testing {

// Checks condition() every period: true as soon as it holds, false once timeout has passed without
// it. The default bound is one that only a broken program reaches.
template <class F>
bool WaitFor(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30),
             std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

}  // namespace varn::testing
