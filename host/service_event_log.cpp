/*
 * Writes one message to the program log with a "[Service] " prefix, then, unless in application
 * mode, to the system log without it.
 */
#include "host/service_event_log.h"

#include <string>

#include "host/host_state.h"
#include "log/global_log.h"
#include "platform/system_log.h"

namespace varn {

void ServiceEventLog(ServiceEventType type, std::string_view text) {
    std::string line = "[Service] ";
    line += text;
    LogWrite(line);
    if (ApplicationMode.load()) return;
    using platform::SystemLogLevel;
    // Any type other than Error and Warning is written as Information.
    platform::WriteSystemLog(type == ServiceEventType::Error     ? SystemLogLevel::Error
                             : type == ServiceEventType::Warning ? SystemLogLevel::Warning
                                                                 : SystemLogLevel::Information,
                             text);
}

}  // namespace varn
