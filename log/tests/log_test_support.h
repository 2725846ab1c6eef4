// Shared pieces of the logger tests: a settable clock and file helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/tests/test_folder.h"

namespace varn::testing {

class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(platform::DateTime t = {2026, 12, 17, 13, 59, 59, 999}) : now_(t) {}
    platform::DateTime Now() const override {
        std::lock_guard lock(m_);
        return now_;
    }
    void Set(const platform::DateTime& t) {
        std::lock_guard lock(m_);
        now_ = t;
    }

private:
    mutable std::mutex m_;
    platform::DateTime now_;
};

inline std::string Read(const std::string& path) { return platform::ReadWholeFile(path).value_or("<missing>"); }

// Waits for a condition, polling, up to a bound that only a broken program reaches.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline const std::string kLogClient = std::string(VARN_DIST_DIR) + "/LogClient.so";

}  // namespace varn::testing
