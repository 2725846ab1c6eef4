/*
 * Installs and removes the service through TService and runs it through ServiceMain. ServiceMain
 * registers the control handler, reports its progress, builds the parts and the main thread, then
 * polls until a stop is asked for and ends the thread. The handler does no stopping itself: it
 * sets StopRequested, which the loop in ServiceMain reads, and in application mode a named event
 * has the same effect. Status reports from both share one record and one check point counter under
 * g_statusLock, which is not recursive, so no caller may hold it when calling ReportServiceStatus.
 */
#include "host/service_wrapper.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/host_state.h"
#include "host/program_entry.h"
#include "host/service_event_log.h"
#include "host/service_parts.h"
#include "mainthread/main_thread.h"
#include "platform/program_path.h"

namespace varn {

namespace {

using platform::kServiceRunning;
using platform::kServiceStartPending;
using platform::kServiceStopped;
using platform::kServiceStopPending;

// The status record of the running service and its handle; the control handler's thread and
// ServiceMain both report, so the lock keeps each report whole.
std::mutex g_statusLock;
platform::ServiceStatus g_status;
platform::ServiceStatusHandle* g_statusHandle = nullptr;
uint32_t g_checkPoint = 0;

// Index 0 gives the bare base name, and index 3 adds "3" to it.
std::string ServiceNameOf(int32_t index) {
    std::string name = kServiceBaseName;
    if (index > 0) name += std::to_string(index);
    return name;
}

std::string Format(const char* format, int32_t index) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, index);
    return buf;
}

std::string FormatError(const char* format, int32_t index, const platform::ServiceError& e) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, index, e.Code, e.Text.c_str());
    return buf;
}

// Releases the lock before returning, so the handler can pass the result to ReportServiceStatus,
// which locks again.
uint32_t CurrentState() {
    std::lock_guard lock(g_statusLock);
    return g_status.CurrentState;
}

}  // namespace

TService::TService(std::string Name, uint32_t Access)
    : Name(std::move(Name)), DesiredAccess(Access), Manager_(platform::ServiceManager::Open()) {}

bool TService::Install(const std::string& DisplayName, const std::vector<std::string>& ServiceCommandLine,
                       uint32_t, uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl) {
    platform::ServiceDefinition definition{Name,         DisplayName, kServiceDescription, ServiceCommandLine,
                                           StartType == SERVICE_AUTO_START, ServiceType, ErrorControl};
    if (Manager_->Create(definition, &LastError_)) return true;
    // A service that already exists counts as installed, although LastError_ then holds that code.
    return LastError_.Code == platform::kErrorServiceExists;
}

bool TService::Start() { return Manager_->Start(Name, &LastError_); }

bool TService::Remove() {
    if (!Manager_->Exists(Name, &LastError_)) return false;
    // Stop's error is kept apart: deletion is tried even when the service could not be stopped,
    // and LastError_ tells of the deletion.
    platform::ServiceError ignored;
    Manager_->Stop(Name, &ignored);
    return Manager_->Delete(Name, &LastError_);
}

void InstallService(int32_t Index, bool StartAfter) {
    // Clears away an earlier definition of the same index first; silent, because on a first
    // installation there is none to remove.
    UninstallService(Index, true);
    std::string name = ServiceNameOf(Index);
    std::string displayName = std::string(kProgramTitle) + " [instance number " + std::to_string(Index) + "]";
    // The index travels on the command line: instance 3 is started with "-s 3", and instance 0
    // with "-s 0" though its name has no number.
    std::vector<std::string> commandLine = {platform::ProgramPath(), "-s", std::to_string(Index)};
    TService service(name, SERVICE_ALL_ACCESS);
    if (service.Install(displayName, commandLine, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                        SERVICE_ERROR_NORMAL)) {
        ConsoleMessage(Format("Service installed successfully [instance number %d]", Index), false);
        if (StartAfter && !service.Start())
            ConsoleMessage(FormatError("Error starting service [instance number %d]: %d, %s", Index, service.LastError()),
                           false);
    } else {
        ConsoleMessage(FormatError("Error installing service [instance number %d]: %d, %s", Index, service.LastError()),
                       false);
    }
}

void UninstallService(int32_t Index, bool Silent) {
    TService service(ServiceNameOf(Index), SERVICE_ALL_ACCESS);
    bool removed = service.Remove();
    if (Silent) return;
    if (removed)
        ConsoleMessage(Format("Service uninstalled successfully [instance number %d]", Index), false);
    else
        ConsoleMessage(FormatError("Error uninstalling service [instance number %d]: %d, %s", Index, service.LastError()),
                       false);
}

void ResetServiceCheckPoint() {
    std::lock_guard lock(g_statusLock);
    g_checkPoint = 0;
}

void ReportServiceStatus(uint32_t State, uint32_t Win32ExitCode, uint32_t WaitHint, uint32_t ServiceSpecificExitCode) {
    if (ApplicationMode.load()) {
        std::this_thread::yield();
        return;
    }
    int error;
    {
        std::lock_guard lock(g_statusLock);
        g_status.CurrentState = State;
        g_status.ControlsAccepted = State == kServiceStartPending ? 0 : 5;
        g_status.Win32ExitCode = Win32ExitCode;
        g_status.ServiceSpecificExitCode = ServiceSpecificExitCode;
        g_status.WaitHint = WaitHint;
        // The counter is not set back when the service gets to running: without interrogations, a
        // run that starts from a reset reports 1 while starting, 0 when running, then 2, 3 and 4
        // while stopping and 0 when stopped.
        g_status.CheckPoint = State == kServiceRunning || State == kServiceStopped ? 0 : ++g_checkPoint;
        error = platform::SetServiceStatus(g_statusHandle, g_status);
    }
    // Logged after the lock is released, so that writing to the logs does not hold up another
    // report.
    if (error != 0) ServiceEventLog(ServiceEventType::Error, "SetServiceStatus: " + std::to_string(error));
}

void ServiceCtrlHandler(uint32_t Control) {
    switch (Control) {
        case platform::kServiceControlStop:
        case platform::kServiceControlShutdown:
            ServiceEventLog(ServiceEventType::Information, "Received signal from system: STOP");
            StopRequested = true;
            break;
        case platform::kServiceControlInterrogate:
            // Repeats the present state; in a pending state this also moves the check point on.
            ReportServiceStatus(CurrentState(), 0, 100, 0);
            break;
        default:
            ServiceEventLog(ServiceEventType::Information, "Received signal from system: " + std::to_string(Control));
            ReportServiceStatus(CurrentState(), 0, 100, 0);
            break;
    }
}

void ServiceMain() {
    if (!ApplicationMode.load()) {
        {
            std::lock_guard lock(g_statusLock);
            // Set before the handler is registered, so that a control arriving at once finds a
            // start-pending record and not the last run's.
            g_status = {};
            g_status.ServiceType = SERVICE_WIN32_SHARE_PROCESS;
            g_status.CurrentState = kServiceStartPending;
        }
        std::string error;
        platform::ServiceStatusHandle* handle = platform::RegisterServiceCtrlHandler(kServiceBaseName, ServiceCtrlHandler, &error);
        if (!handle) return;
        // Held to the end of this block and no further, as the report below takes the same lock.
        std::lock_guard lock(g_statusLock);
        g_statusHandle = handle;
    }
    ReportServiceStatus(kServiceStartPending, 0, 600000, 0);
    // Reported before the parts and the main thread are made, so an exception below is logged and
    // followed by the stopped state.
    ReportServiceStatus(kServiceRunning, 0, 10000, 0);
    std::unique_ptr<TServiceParts> parts;  // what the main thread calls: made before it, freed after it
    try {
        if (ApplicationMode.load()) {
            std::string error;
            auto event = platform::NamedEvent::Create(OwnDebugTerminateEventName(), &error);
            if (!event) throw std::runtime_error("Cannot create the terminate event: " + error);
            // The name outlives an instance that was killed; its signal must not stop this one.
            event->Reset();
            std::lock_guard lock(DebugTerminateEventLock);
            DebugTerminateEvent = std::move(event);
        }
        ServiceEventLog(ServiceEventType::Information, "Service started successfully");
        parts = std::make_unique<TServiceParts>();
        MainThread.Set(new TRoruduzuvUdivozuMainThread(parts->Setup()));

        while (!StopRequested.load()) {
            bool signalled = false;
            if (ApplicationMode.load()) {
                // Wait(0) returns at once, so the lock is held briefly; the pause of 50 ms is
                // taken outside it.
                std::lock_guard lock(DebugTerminateEventLock);
                signalled = DebugTerminateEvent && DebugTerminateEvent->Wait(0);
            }
            if (signalled) {
                ServiceEventLog(ServiceEventType::Information, "Terminating service by Event");
                StopRequested = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }

        if (TRoruduzuvUdivozuMainThread* thread = MainThread.Get()) {
            ReportServiceStatus(kServiceStopPending, 0, 10000, 0);
            thread->Terminate();
            // The hint grows from 10000 to 600000 ms, ten minutes, because WaitFor blocks until
            // the main thread has ended and this function reports nothing meanwhile.
            ReportServiceStatus(kServiceStopPending, 0, 600000, 0);
            thread->WaitFor();
            // Cleared first, once no other thread is inside a call on it: nothing must reach a
            // half-destroyed thread.
            MainThread.Clear();
            delete thread;
            ReportServiceStatus(kServiceStopPending, 0, 10000, 0);
        }
        ServiceEventLog(ServiceEventType::Information, "Service stopped. Have a nice day!");
    } catch (const std::exception& e) {
        ServiceEventLog(ServiceEventType::Error, e.what());
    }
    // Runs after a normal end and after a caught exception alike, so the stopped state is reported
    // either way; after a normal end MainThread is already clear.
    try {
        {
            std::lock_guard lock(DebugTerminateEventLock);
            DebugTerminateEvent.reset();
        }
        MainThread.Clear();
        ReportServiceStatus(kServiceStopped, 0, 0, 0);
    } catch (const std::exception& e) {
        ServiceEventLog(ServiceEventType::Error, e.what());
    }
    std::lock_guard lock(g_statusLock);
    g_statusHandle = nullptr;
}

}  // namespace varn
