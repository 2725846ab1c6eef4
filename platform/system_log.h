// The system log: the Windows event log (source "VARNRoruduzuvUdivozu"), elsewhere syslog with that
// identity.
#pragma once

#include <string_view>

namespace varn::platform {

inline constexpr const char* kSystemLogIdent = "VARNRoruduzuvUdivozu";

enum class SystemLogLevel { Error, Warning, Information };

// Writes one entry; syslog gets the CP1251 text as UTF-8, the event log as it is. Never fails the
// caller.
void WriteSystemLog(SystemLogLevel level, std::string_view text);

}  // namespace varn::platform
