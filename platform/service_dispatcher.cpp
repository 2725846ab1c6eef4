/*
 * Runs a service under systemd behind an interface shaped like the Windows one.
 * RunServiceDispatcher connects to the notify socket, publishes a handle in g_current and runs
 * serviceMain on a second thread until it returns. Meanwhile RegisterServiceCtrlHandler gives the
 * service that handle, and SetServiceStatus sends reports through it. SIGTERM becomes the stop
 * control, or is remembered until a handler is there. The handle lives on the dispatcher's stack,
 * so it must not be used after the run.
 */
#include "platform/service_dispatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/service_notify.h"
#include "platform/signal_relay.h"

namespace varn::platform {

class ServiceStatusHandle {
public:
    explicit ServiceStatusHandle(std::unique_ptr<ServiceNotifier> notifier) : notifier_(std::move(notifier)) {}
    int Send(std::string_view message) { return notifier_->Send(message); }

    // Guards the three fields below, which the relay's callback and the registering thread share.
    std::mutex lock;
    ServiceControlHandler handler = nullptr;
    // Kept apart from handler because a null handler can be registered too; a stop is then dropped
    // instead of being held back.
    bool registered = false;
    bool stopPending = false;  // a stop that came before the handler was registered

private:
    std::unique_ptr<ServiceNotifier> notifier_;
};

namespace {

// Taken before a handle's own lock where both are needed; keep that order to avoid a deadlock.
std::mutex g_dispatcherLock;
ServiceStatusHandle* g_current = nullptr;  // while a dispatcher runs

// A variable that is set but empty counts as missing.
const char* Environment(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::string ServiceNotifyMessage(const ServiceStatus& s) {
    std::string out;
    auto pending = [&](const char* text) {
        out += std::string("STATUS=") + text + " (check-point " + std::to_string(s.CheckPoint) + ")\n";
        // Milliseconds to microseconds: 5000 becomes 5000000. Widened first, since hints above
        // 4294967 would overflow 32 bits.
        if (s.WaitHint > 0) out += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{s.WaitHint} * 1000) + "\n";
    };
    switch (s.CurrentState) {
        case kServiceStartPending: pending("Starting"); break;
        case kServiceRunning: out += "READY=1\nSTATUS=Running\n"; break;
        case kServiceStopPending:
            out += "STOPPING=1\n";
            pending("Stopping");
            break;
        case kServiceStopped:
            out += "STATUS=Stopped\n";
            if (s.Win32ExitCode != 0) out += "ERRNO=" + std::to_string(s.Win32ExitCode) + "\n";
            break;
        default: out += "STATUS=State " + std::to_string(s.CurrentState) + "\n"; break;
    }
    return out;
}

bool StartedByServiceManager(std::string* reason) {
    const char* missing = !Environment("INVOCATION_ID")        ? "INVOCATION_ID"
                          : !Environment(kNotifySocketVariable) ? kNotifySocketVariable
                                                                : nullptr;
    if (missing && reason) *reason = std::string("not started by the service manager (no ") + missing + ")";
    return !missing;
}

bool RunServiceDispatcher(const std::function<void()>& serviceMain, std::string* error, std::string_view) {
    if (!StartedByServiceManager(error)) return false;
    auto notifier = ServiceNotifier::Connect(Environment(kNotifySocketVariable), error);
    if (!notifier) return false;
    ServiceStatusHandle handle(std::move(notifier));
    {
        std::lock_guard lock(g_dispatcherLock);
        if (g_current) {
            if (error) *error = "the service dispatcher is running already";
            return false;
        }
        g_current = &handle;
    }
    {
        // The relay's thread is the dispatcher's thread: controls reach the handler there.
        SignalRelay stopSignal({SIGTERM}, [&handle](int) {
            ServiceControlHandler handler = nullptr;
            {
                std::lock_guard lock(handle.lock);
                if (handle.registered) handler = handle.handler;
                else handle.stopPending = true;
            }
            // Called with the lock released, so the handler can register anew without deadlocking.
            if (handler) handler(kServiceControlStop);
        });
        // Started after the relay is in place, so a stop arriving early in the service's start is
        // noticed.
        std::thread serviceThread(serviceMain);
        serviceThread.join();
    }
    // Cleared only after the relay is gone, and before handle is destroyed, so no later
    // registration finds a dead handle.
    std::lock_guard lock(g_dispatcherLock);
    g_current = nullptr;
    return true;
}

ServiceStatusHandle* RegisterServiceCtrlHandler(std::string_view, ServiceControlHandler handler, std::string* error) {
    ServiceStatusHandle* handle;
    bool stopPending;
    {
        std::lock_guard lock(g_dispatcherLock);
        handle = g_current;
        if (!handle) {
            if (error) *error = "no service dispatcher is running";
            return nullptr;
        }
        std::lock_guard handleLock(handle->lock);
        handle->handler = handler;
        handle->registered = true;
        // Taken and cleared in the same locked step that registers the handler, so an early stop
        // is delivered once: here, or by the relay if it comes later.
        stopPending = handle->stopPending;
        handle->stopPending = false;
    }
    // This call runs on the registering thread, before the caller has received the handle.
    if (stopPending && handler) handler(kServiceControlStop);
    return handle;
}

int SetServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& status) {
    if (!handle) return EINVAL;
    return handle->Send(ServiceNotifyMessage(status));
}

}  // namespace varn::platform
