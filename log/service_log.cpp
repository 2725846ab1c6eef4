/*
 * Forwards each log line through a guard to the one process-wide sink, or drops it without one.
 */
#include "log/service_log.h"

#include "platform/guarded_ref.h"

namespace varn {

namespace {
TGuardedRef<ServiceLogSink> g_sink;
}

void ServiceLog(std::string_view text, int32_t target) {
    g_sink.Use([&](ServiceLogSink& s) { s.Log(text, target); });
}

void SetServiceLogSink(ServiceLogSink* sink) { g_sink.Set(sink); }

}  // namespace varn
