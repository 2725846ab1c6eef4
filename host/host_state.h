// Process-wide state of the service host, one copy each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/named_event.h"

namespace varn {

inline constexpr const char* kServiceBaseName = "VARNRoruduzuvUdivozu";
inline constexpr const char* kProgramTitle = "VARN Roruduzuv Udivozu";
inline constexpr const char* kDebugTerminateEventName = "VARNRoruduzuvUdivozu_APPDebugTerminateEvent";

// True for -d and -t: nothing talks to the service manager or the system log. Never cleared.
inline std::atomic<bool> ApplicationMode{false};
// Asks ServiceMain to stop.
inline std::atomic<bool> StopRequested{false};
// In -d the event that stops this instance. ServiceMain creates and closes it while the console
// control handler's thread signals it: both under the lock.
inline std::unique_ptr<platform::NamedEvent> DebugTerminateEvent;
inline std::mutex DebugTerminateEventLock;

// "VARNRoruduzuvUdivozu", followed by the instance index when it is above 0.
std::string ServiceName();

// The terminate event of the application-mode instance of the program in programFolder with that
// instance index: kDebugTerminateEventName with the index and a digest of the folder, so that "-t"
// reaches the instance of its own folder and no other copy on the machine.
std::string DebugTerminateEventName(const std::string& programFolder, int32_t index);
// The event name of this program's folder and the instance index of its command line.
std::string OwnDebugTerminateEventName();

}  // namespace varn
