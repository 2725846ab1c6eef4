// Signals turned into ordinary calls: the signal handler only writes the signal's number into a
// pipe, and a thread of the relay's own reads it and calls the handler outside signal context.
#pragma once

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace varn::platform {

class SignalRelay {
public:
    using Handler = std::function<void(int signo)>;

    // Catches the signals from now on. Throws std::system_error when the pipe or an action cannot
    // be set up (nothing stays installed then).
    SignalRelay(std::vector<int> signals, Handler handler);
    // Gives the signals their earlier actions back and ends the thread. Not from the handler.
    ~SignalRelay();
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;

    // Gives the signals their default action; one arriving later acts as if it had never been
    // caught. Callable from the handler.
    void RestoreDefaults();

private:
    void Run();
    void Uninstall(bool toDefault);

    std::vector<int> signals_;
    std::vector<struct sigaction> previous_;
    Handler handler_;
    int readFd_ = -1;
    int writeFd_ = -1;
    bool installed_ = false;
    std::thread thread_;
};

}  // namespace varn::platform
