// The service's own messages: the program log, and the system log unless in application mode.
#pragma once

#include <string_view>

namespace varn {

enum class ServiceEventType { Error = 1, Warning = 2, Information = 4 };

// Writes "[Service] " + text to the program log; outside application mode also to the system log.
// Never fails the caller.
void ServiceEventLog(ServiceEventType type, std::string_view text);

}  // namespace varn
