// The system log (the Windows event log's place): syslog with the service's identity.
#pragma once

#include <string_view>

namespace varn::platform {

inline constexpr const char* kSystemLogIdent = "VARNRoruduzuvUdivozu";

enum class SystemLogLevel { Error, Warning, Information };

// Writes one entry; the CP1251 text is handed to the system log as UTF-8. Never fails the caller.
void WriteSystemLog(SystemLogLevel level, std::string_view text);

}  // namespace varn::platform
