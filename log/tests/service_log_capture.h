// Lines that reach ServiceLog: a sink that keeps them, and a capture that is the sink while it exists.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/service_log.h"

namespace varn::testing {

class ServiceLogLines : public ServiceLogSink {
public:
    void Log(std::string_view text, int32_t) override {
        std::lock_guard g(lock_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard g(lock_);
        return lines_;
    }
    void Clear() {
        std::lock_guard g(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

class ServiceLogCapture : public ServiceLogLines {
public:
    ServiceLogCapture() { SetServiceLogSink(this); }
    ~ServiceLogCapture() override { SetServiceLogSink(nullptr); }
    ServiceLogCapture(const ServiceLogCapture&) = delete;
    ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;
};

}  // namespace varn::testing
