/*
 * Connects the Windows service control dispatcher, which calls plain functions, to the caller's
 * own functions. RunServiceDispatcher stores a pointer to serviceMain and blocks in the system
 * call while ServiceEntry runs it on a service thread. From there RegisterServiceCtrlHandler
 * stores the handler for ControlEntry to call and returns the handle that SetServiceStatus needs.
 * The callbacks find their targets in variables shared by the whole process, so a second run at
 * the same time is refused.
 */
#include <windows.h>
#undef RegisterServiceCtrlHandler  // ours, not the system's A/W pair

#include <atomic>
#include <mutex>

#include "platform/service_dispatcher.h"
#include "platform/windows_error.h"

namespace varn::platform {

class ServiceStatusHandle {
public:
    SERVICE_STATUS_HANDLE handle = nullptr;
};

namespace {

// The dispatcher calls back through plain functions: what they call is kept here while it runs.
// One dispatcher per process, as the system allows.
std::mutex g_dispatcherLock;
// Points at the caller's function object, which stays alive because RunServiceDispatcher blocks
// for the whole run.
const std::function<void()>* g_serviceMain = nullptr;
bool g_running = false;
// Atomic because controls can arrive on the dispatcher's thread while the service thread
// registers.
std::atomic<ServiceControlHandler> g_handler{nullptr};
ServiceStatusHandle g_statusHandle;

void WINAPI ServiceEntry(DWORD, LPSTR*) {
    const std::function<void()>* serviceMain;
    {
        std::lock_guard lock(g_dispatcherLock);
        serviceMain = g_serviceMain;
    }
    // Called without the lock, since it lasts as long as the service does.
    if (serviceMain) (*serviceMain)();
}

void WINAPI ControlEntry(DWORD control) {
    if (ServiceControlHandler handler = g_handler.load()) handler(control);
}

}  // namespace

bool RunServiceDispatcher(const std::function<void()>& serviceMain, std::string* error, std::string_view name) {
    {
        std::lock_guard lock(g_dispatcherLock);
        if (g_running) {
            if (error) *error = "the service dispatcher is running already";
            return false;
        }
        g_running = true;
        g_serviceMain = &serviceMain;
    }
    // The table wants a writable, terminated string, which a view cannot promise. An entry of null
    // pointers ends the table.
    std::string serviceName(name);
    SERVICE_TABLE_ENTRYA table[] = {{serviceName.data(), ServiceEntry}, {nullptr, nullptr}};
    const bool ok = StartServiceCtrlDispatcherA(table) != FALSE;
    // Fetched at once, before the clean-up below can change the thread's last error.
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    {
        std::lock_guard lock(g_dispatcherLock);
        g_running = false;
        g_serviceMain = nullptr;
    }
    g_handler = nullptr;
    if (!ok && error) *error = WindowsErrorText(code);
    return ok;
}

ServiceStatusHandle* RegisterServiceCtrlHandler(std::string_view name, ServiceControlHandler handler,
                                                std::string* error) {
    // Stored before the system knows ControlEntry, so a control that arrives at once finds its
    // handler; withdrawn if registration fails.
    g_handler = handler;
    const std::string n(name);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerA(n.c_str(), ControlEntry);
    if (!h) {
        if (error) *error = WindowsErrorText(GetLastError());
        g_handler = nullptr;
        return nullptr;
    }
    g_statusHandle.handle = h;
    return &g_statusHandle;
}

int SetServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& s) {
    if (!handle || !handle->handle) return ERROR_INVALID_HANDLE;
    SERVICE_STATUS status{};
    status.dwServiceType = s.ServiceType;
    status.dwCurrentState = s.CurrentState;
    status.dwControlsAccepted = s.ControlsAccepted;
    status.dwWin32ExitCode = s.Win32ExitCode;
    status.dwServiceSpecificExitCode = s.ServiceSpecificExitCode;
    status.dwCheckPoint = s.CheckPoint;
    status.dwWaitHint = s.WaitHint;
    // The leading :: picks the system's function instead of this one of the same name.
    if (!::SetServiceStatus(handle->handle, &status)) return static_cast<int>(GetLastError());
    return 0;
}

}  // namespace varn::platform
