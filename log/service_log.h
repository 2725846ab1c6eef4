// ServiceLog: the one call through which every part of the service logs a line. The main thread
// registers itself as the sink while it runs (it streams the line to the configuration clients and
// the log file); without a sink the line is dropped.
#pragma once

#include <cstdint>
#include <string_view>

namespace varn {

// Target: a configuration client index, or -1 for all clients.
void ServiceLog(std::string_view text, int32_t target = -1);

class ServiceLogSink {
public:
    virtual ~ServiceLogSink() = default;
    virtual void Log(std::string_view text, int32_t target) = 0;
};

// Sets (or with nullptr clears) the sink. Clearing returns once no line is being handed to the
// sink, so the caller may destroy it right after; a sink never logs from inside Log.
void SetServiceLogSink(ServiceLogSink* sink);

}  // namespace varn
