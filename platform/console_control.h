// Console control events: on Windows the console's own; elsewhere SIGINT is Ctrl+C, SIGQUIT
// Ctrl+Break, SIGHUP the console's close and SIGTERM the system's shutdown. The handler runs on a
// thread of its own, never in signal context.
#pragma once

#include <cstdint>
#include <memory>

namespace varn::platform {

enum ConsoleControlType : uint32_t {
    kCtrlCEvent = 0,
    kCtrlBreakEvent = 1,
    kCtrlCloseEvent = 2,
    kCtrlLogoffEvent = 5,
    kCtrlShutdownEvent = 6,
};

// The control type a signal stands for; -1 for a signal that is not a console event.
int32_t ConsoleControlTypeOf(int signo);

class ConsoleControl {
public:
    // True when the handler dealt with the event; otherwise the signal takes its default action.
    using Handler = bool (*)(uint32_t controlType);

    // Installs the handler. Throws std::system_error when the signals cannot be caught.
    explicit ConsoleControl(Handler handler);
    // Removes the handler and ends its thread. Not from the handler.
    ~ConsoleControl();
    ConsoleControl(const ConsoleControl&) = delete;
    ConsoleControl& operator=(const ConsoleControl&) = delete;

    // Removes the handler: later events take their default action. Callable from the handler.
    void RemoveHandler();

private:
    struct Hook;  // what the platform keeps while the handler is installed
    std::unique_ptr<Hook> hook_;
};

}  // namespace varn::platform
