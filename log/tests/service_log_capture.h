// The lines that reach ServiceLog while the capture exists (it is the sink meanwhile).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/service_log.h"

namespace varn::testing {

class ServiceLogCapture : public ServiceLogSink {
public:
    ServiceLogCapture() { SetServiceLogSink(this); }
    ~ServiceLogCapture() override { SetServiceLogSink(nullptr); }
    ServiceLogCapture(const ServiceLogCapture&) = delete;
    ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

    void Log(std::string_view text, int32_t) override {
        std::lock_guard g(lock_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard g(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace varn::testing
