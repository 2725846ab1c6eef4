#include "log/service_log.h"

#include <atomic>

namespace varn {

namespace {
std::atomic<ServiceLogSink*> g_sink{nullptr};
}

void ServiceLog(std::string_view text, int32_t target) {
    if (ServiceLogSink* s = g_sink.load(std::memory_order_acquire)) s->Log(text, target);
}

void SetServiceLogSink(ServiceLogSink* sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace varn
