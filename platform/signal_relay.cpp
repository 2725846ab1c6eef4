/*
 * Carries signals from the signal handler to a thread through a pipe, one byte per signal. The
 * constructor installs RelaySignal and starts the thread, whose Run loop calls the handler; a zero
 * byte, sent by the destructor, ends the loop. g_relayFd tells RelaySignal which pipe to use, and
 * g_actionsLock is held whenever the constructor, RestoreDefaults or the destructor changes the
 * actions.
 */
#include "platform/signal_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace varn::platform {

namespace {

// Per signal, the write end of the relay that catches it (-1: none).
std::atomic<int> g_relayFd[NSIG];
// Guards installing and removing actions, so two relays never interleave on one signal.
std::mutex g_actionsLock;

struct FdTableInit {
    FdTableInit() {
        // Static storage starts as 0, which is a valid descriptor, so each entry needs -1 to mean
        // none.
        for (auto& fd : g_relayFd) fd.store(-1);
    }
} g_fdTableInit;

extern "C" void RelaySignal(int signo) {
    // The interrupted code may be about to read errno, which write can change.
    int saved = errno;
    int fd = signo > 0 && signo < NSIG ? g_relayFd[signo].load() : -1;
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(signo);
        [[maybe_unused]] ssize_t n = write(fd, &b, 1);  // non-blocking: a full pipe loses nothing new
    }
    errno = saved;
}

}  // namespace

SignalRelay::SignalRelay(std::vector<int> signals, Handler handler)
    : signals_(std::move(signals)), handler_(std::move(handler)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    readFd_ = fds[0];
    writeFd_ = fds[1];
    fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) | O_NONBLOCK);

    {
        std::lock_guard lock(g_actionsLock);
        struct sigaction action {};
        action.sa_handler = RelaySignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        int error = 0;
        for (int signo : signals_) {
            struct sigaction old {};
            // The number travels as one byte, and 0 is kept for stopping the thread.
            if (signo <= 0 || signo >= NSIG || signo > 255) {
                error = EINVAL;
                break;
            }
            // Stored before the action is installed, so the first signal already finds the pipe.
            g_relayFd[signo].store(writeFd_);
            if (sigaction(signo, &action, &old) != 0) {
                error = errno;
                g_relayFd[signo].store(-1);
                break;
            }
            previous_.push_back(old);
        }
        installed_ = true;
        if (error != 0) {
            // Pairs signals_ with previous_ again: if the third of three signals fails, just the
            // first two are rolled back.
            signals_.resize(previous_.size());
            Uninstall(false);
            close(readFd_);
            close(writeFd_);
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
    // Signals that arrive before the thread runs wait in the pipe.
    thread_ = std::thread([this] { Run(); });
}

SignalRelay::~SignalRelay() {
    {
        // The lock is released before the join: a handler still running may call RestoreDefaults,
        // which takes it.
        std::lock_guard lock(g_actionsLock);
        Uninstall(false);
    }
    unsigned char stop = 0;
    // The stop byte must arrive even when the pipe is full of signals.
    fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) & ~O_NONBLOCK);
    [[maybe_unused]] ssize_t n = write(writeFd_, &stop, 1);
    thread_.join();
    close(readFd_);
    close(writeFd_);
}

void SignalRelay::RestoreDefaults() {
    std::lock_guard lock(g_actionsLock);
    Uninstall(true);
}

void SignalRelay::Uninstall(bool toDefault) {
    if (!installed_) return;
    installed_ = false;
    for (size_t i = 0; i < signals_.size(); ++i) {
        int signo = signals_[i];
        if (toDefault) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signo, &action, nullptr);
        } else {
            sigaction(signo, &previous_[i], nullptr);
        }
        if (g_relayFd[signo].load() == writeFd_) g_relayFd[signo].store(-1);
    }
}

void SignalRelay::Run() {
    for (;;) {
        unsigned char b = 0;
        ssize_t n = read(readFd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // Signals queued ahead of the stop byte are still handled, since a pipe keeps its order.
        if (n <= 0 || b == 0) return;
        handler_(b);
    }
}

}  // namespace varn::platform
