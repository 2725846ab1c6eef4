// Shared pieces of the logger tests: a settable clock and file helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/uni_log.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "platform/tests/test_folder.h"
#include "platform/tests/wait_for.h"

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

// A relative path written with '/', in the platform's separators.
inline std::string Native(std::string path) {
    for (char& c : path)
        if (c == '/') c = platform::kPathSeparator;
    return path;
}

// The log-server library of the program folder, under the name the logger loads by default.
inline const std::string kLogClient = std::string(VARN_DIST_DIR) + "/" + kLogClientLibrary;

}  // namespace varn::testing
