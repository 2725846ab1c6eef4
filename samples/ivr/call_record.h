// The call detail record of one call, written through the service's tariff library: started when
// the call is offered, answered when the line is ours, ended when the session lets it go. Where the
// service has no tariff library, or the driver is not working, the calls fail and the call goes on
// regardless. Driver: the scenario parameter "TariffDriver" (0 to 3, default 0; -1 writes none).
// The library takes a message at once and answers it later, once it is written (or not): the
// session hands those answers to Answered, which says what to log.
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
    // Kind is one of VARN_TAR_KIND_CALL_*; Called matters only to the start, Cause to the end.
    // True when the library took the message: its answer follows.
    bool Send(int32_t kind, int32_t node, std::string_view called, int32_t cause);
    // The library's answer (message 0x10040000 + kind): the line to log, empty when there is
    // nothing to say (a start or answer time written).
    std::string Answered(int32_t kind, const VarnTarCall& answer);

private:
    const int32_t sessionId_;
    const int32_t scenarioIndex_;
    const VarnSysCall sysCall_;
    // Held across the system call: the start's transaction number must be back before the others
    // go. The tariff calls take no lock of the engine's. Recursive: a library may answer on the
    // calling thread, inside the system call.
    std::recursive_mutex lock_;
    int32_t node_ = -1;
    std::string called_;
    int32_t driver_ = -1;
    std::string calling_;
    std::string logPrefix_;
    // "call detail record N (node X, from "A" to "B")": which call a line is about.
    std::string Which() const;
    void LogLine(const std::string& text);
    uint64_t tranID_ = 0;
    bool started_ = false, answered_ = false, ended_ = false;
};

}  // namespace ivr
