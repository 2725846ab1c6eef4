#include <windows.h>

#include <string>

#include "platform/program_path.h"
#include "platform/system_log.h"

namespace varn::platform {

namespace {

// Every entry carries this identifier; the program file stands as the message file.
constexpr DWORD kEventIdentifier = 0x40000000;

// The event source's key, made again before each entry so that the event viewer finds the
// program however it was moved.
void RegisterEventLogSource() {
    HKEY key = nullptr;
    const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kSystemLogIdent;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    const std::string program = ProgramPath();
    RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                   static_cast<DWORD>(program.size() + 1));
    RegCloseKey(key);
}

}  // namespace

void WriteSystemLog(SystemLogLevel level, std::string_view text) {
    RegisterEventLogSource();
    HANDLE source = RegisterEventSourceA(nullptr, kSystemLogIdent);
    if (!source) return;
    const WORD type = level == SystemLogLevel::Error     ? EVENTLOG_ERROR_TYPE
                      : level == SystemLogLevel::Warning ? EVENTLOG_WARNING_TYPE
                                                         : EVENTLOG_INFORMATION_TYPE;
    const std::string line(text);
    const char* strings[] = {line.c_str()};
    ReportEventA(source, type, 0, kEventIdentifier, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

}  // namespace varn::platform
