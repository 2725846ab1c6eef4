/*
 * Sends entries to syslog's daemon facility, opening it on the first call.
 */
#include "platform/system_log.h"

#include <syslog.h>

#include <mutex>
#include <string>

#include "platform/cp1251.h"

namespace varn::platform {

void WriteSystemLog(SystemLogLevel level, std::string_view text) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(kSystemLogIdent, LOG_PID, LOG_DAEMON); });
    int priority = level == SystemLogLevel::Error ? LOG_ERR
                   : level == SystemLogLevel::Warning ? LOG_WARNING
                                                      : LOG_INFO;
    std::string utf8 = cp1251::ToUtf8(text);
    // Passed as an argument, since a % in the text would otherwise be read as a format.
    syslog(priority, "%s", utf8.c_str());
}

}  // namespace varn::platform
