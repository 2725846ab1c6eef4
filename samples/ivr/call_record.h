// The call detail record of one call, written through the service's tariff library: started when
// the call is offered, answered when the line is ours, ended when the session lets it go. Where the
// service has no tariff library, or the driver is not working, the calls fail and the call goes on
// regardless. Driver: the scenario parameter "TariffDriver" (0 to 3, default 0; -1 writes none).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "varn_sdk.h"

namespace ivr {

class CallRecord {
public:
    CallRecord(int32_t sessionId, int32_t scenarioIndex, VarnSysCall sysCall)
        : sessionId_(sessionId), scenarioIndex_(scenarioIndex), sysCall_(sysCall) {}
    // LogPrefix begins the log line of a record that could not be started.
    void Configure(int32_t driver, std::string_view calling, std::string logPrefix);
    // Kind is one of VARN_TAR_KIND_CALL_*; Called matters only to the start.
    void Send(int32_t kind, int32_t node, std::string_view called);

private:
    const int32_t sessionId_;
    const int32_t scenarioIndex_;
    const VarnSysCall sysCall_;
    // Held across the system call: the start's transaction number must be back before the others
    // go. The tariff calls take no lock of the engine's.
    std::mutex lock_;
    int32_t driver_ = -1;
    std::string calling_;
    std::string logPrefix_;
    uint64_t tranID_ = 0;
    bool started_ = false, answered_ = false, ended_ = false;
};

}  // namespace ivr
