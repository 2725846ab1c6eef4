/*
 * Turns four termination signals into console control codes and passes them to one handler through
 * a SignalRelay, which the hook owns for the object's lifetime. When the handler returns false,
 * the signal is raised again under its default action.
 */
#include "platform/console_control.h"

#include <csignal>

#include "platform/signal_relay.h"

namespace varn::platform {

int32_t ConsoleControlTypeOf(int signo) {
    switch (signo) {
        case SIGINT: return kCtrlCEvent;
        case SIGQUIT: return kCtrlBreakEvent;
        case SIGHUP: return kCtrlCloseEvent;
        case SIGTERM: return kCtrlShutdownEvent;
        default: return -1;
    }
}

struct ConsoleControl::Hook {
    std::unique_ptr<SignalRelay> relay;
};

ConsoleControl::ConsoleControl(Handler handler) : hook_(std::make_unique<Hook>()) {
    hook_->relay = std::make_unique<SignalRelay>(std::vector<int>{SIGINT, SIGQUIT, SIGHUP, SIGTERM}, [handler](int signo) {
        // The cast never meets -1, since the relay is given just the four signals that have a
        // control type.
        if (handler(static_cast<uint32_t>(ConsoleControlTypeOf(signo)))) return;
        // Not handled: the signal does what it would have done without us.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        // SIG_DFL has to be in place before raise, or the signal would not take its default
        // action.
        sigaction(signo, &action, nullptr);
        raise(signo);
    });
}

ConsoleControl::~ConsoleControl() = default;

void ConsoleControl::RemoveHandler() { hook_->relay->RestoreDefaults(); }

}  // namespace varn::platform
