// Service mode: on Windows the service control dispatcher itself. Elsewhere the system's service
// manager (systemd) in its place: the service's entry runs on a thread of its own, SIGTERM reaches
// the control handler as the stop control, and status reports go to the notify socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varn::platform {

// The Windows state and control numbers the service wrapper reports and answers.
enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};
enum ServiceControl : uint32_t {
    kServiceControlStop = 1,
    kServiceControlInterrogate = 4,
    kServiceControlShutdown = 5,
};

struct ServiceStatus {
    uint32_t ServiceType = 0;
    uint32_t CurrentState = 0;
    uint32_t ControlsAccepted = 0;
    uint32_t Win32ExitCode = 0;
    uint32_t ServiceSpecificExitCode = 0;
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0;  // ms
};

#ifndef _WIN32
// The notify-socket report for a status: READY=1 when running, STOPPING=1 while stopping, a
// timeout extension of the wait hint while pending, and a STATUS text.
std::string ServiceNotifyMessage(const ServiceStatus& status);

// Whether the service manager started this process as a service that reports to it: the variables
// systemd hands its services (INVOCATION_ID, NOTIFY_SOCKET) are there. Otherwise why not.
bool StartedByServiceManager(std::string* reason = nullptr);
#endif

// Runs serviceMain on a thread of its own and returns when it has returned. False, without running
// it, when the process was not started by the service manager. name: the service's (Windows).
bool RunServiceDispatcher(const std::function<void()>& serviceMain, std::string* error = nullptr,
                          std::string_view name = {});

using ServiceControlHandler = void (*)(uint32_t control);
class ServiceStatusHandle;

// Inside the service's entry only: from now on the manager's controls (here SIGTERM, as the stop
// control) call handler on the dispatcher's thread. nullptr with the reason outside a dispatcher run.
ServiceStatusHandle* RegisterServiceCtrlHandler(std::string_view name, ServiceControlHandler handler,
                                                std::string* error = nullptr);
// Sends the status; 0, or the system's error number.
int SetServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& status);

}  // namespace varn::platform
