#include "platform/console_control.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <system_error>

namespace varn::platform {

namespace {

// The console calls one routine for the process; it hands the event to the installed handler.
std::atomic<ConsoleControl::Handler> g_handler{nullptr};

BOOL WINAPI ConsoleRoutine(DWORD controlType) {
    ConsoleControl::Handler handler = g_handler.load();
    return handler && handler(controlType) ? TRUE : FALSE;
}

}  // namespace

int32_t ConsoleControlTypeOf(int signo) {
    switch (signo) {
        case SIGINT: return kCtrlCEvent;
        case SIGBREAK: return kCtrlBreakEvent;
        case SIGTERM: return kCtrlShutdownEvent;
        default: return -1;
    }
}

struct ConsoleControl::Hook {};

ConsoleControl::ConsoleControl(Handler handler) : hook_(std::make_unique<Hook>()) {
    g_handler.store(handler);
    if (!SetConsoleCtrlHandler(ConsoleRoutine, TRUE)) {
        g_handler.store(nullptr);
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "SetConsoleCtrlHandler");
    }
}

ConsoleControl::~ConsoleControl() { RemoveHandler(); }

// Not handled: the system's default, which ends the process.
void ConsoleControl::RemoveHandler() {
    if (g_handler.exchange(nullptr)) SetConsoleCtrlHandler(ConsoleRoutine, FALSE);
}

}  // namespace varn::platform
