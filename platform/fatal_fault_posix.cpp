// The fatal fault handler on POSIX: a signal handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT that uses async-signal-safe calls only (open, write, close, socket, connect, send,
// clock_gettime, getpid, _exit).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/fatal_fault.h"
#include "platform/system_log.h"

namespace varn::platform {

namespace {

namespace detail = fatal_fault_detail;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_installed{false};
// Set by the first fault and not cleared again, since the handler ends in _exit.
std::atomic<bool> g_entered{false};
// The handler's own stack: a fault that overflowed the main thread's stack still gets its line.
alignas(16) char g_alternateStack[64 * 1024];

const char* SignalName(int signo) {
    switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// The instruction the thread had reached when the signal came, from its saved registers. On other
// processors the result is 0, which leaves the library out of the line.
uintptr_t InstructionPointer(const void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// write may take only a part of the data or be interrupted by a signal, so it is repeated for the
// rest; any other error, or a result of 0, gives up quietly.
void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// "HH:NN:SS.ZZZ " in local time, as the log file's lines begin.
void TimePrefix(char out[14]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long seconds = static_cast<long>((now.tv_sec + detail::UtcOffsetSeconds()) % 86400);
    // A clock close to the start of 1970 with an offset west of UTC makes the remainder negative:
    // 3600 - 18000 = -14400 becomes 72000, which is 20:00.
    if (seconds < 0) seconds += 86400;
    const long ms = now.tv_nsec / 1000000;
    // 45296 seconds give 12, 34 and 56.
    const long parts[] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
    for (int i = 0; i < 3; ++i) {
        out[i * 3] = static_cast<char>('0' + parts[i] / 10);
        out[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
        // The separators land at 2, 5 and 8, so the milliseconds start at 9.
        out[i * 3 + 2] = i < 2 ? ':' : '.';
    }
    out[9] = static_cast<char>('0' + ms / 100);
    out[10] = static_cast<char>('0' + ms / 10 % 10);
    out[11] = static_cast<char>('0' + ms % 10);
    out[12] = ' ';
    out[13] = '\0';
}

// One datagram to the system log socket, as syslog(3) would send it (daemon facility, critical).
void ToSystemLog(const char* line, size_t length) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size includes the terminating zero of the path.
    std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        char message[1400];
        size_t n = 0;
        auto text = [&](const char* s, size_t count) {
            // A message that is too long is cut at the buffer's end instead of running over it.
            for (size_t i = 0; i < count && n + 1 < sizeof message; ++i) message[n++] = s[i];
        };
        // The priority is facility times 8 plus severity: 3 * 8 + 2 = 26.
        text("<26>", 4);  // LOG_DAEMON | LOG_CRIT
        text(kSystemLogIdent, std::strlen(kSystemLogIdent));
        char pid[24];
        size_t digits = 0;
        // Digits come out last first, so process 123 is stored as "321" and sent backwards below.
        // The test on digits makes even 0 yield one digit.
        for (long p = static_cast<long>(getpid()); p > 0 || digits == 0; p /= 10) pid[digits++] = static_cast<char>('0' + p % 10);
        text("[", 1);
        while (digits) text(&pid[--digits], 1);
        text("]: ", 3);
        text(line, length);
        send(fd, message, n, MSG_NOSIGNAL);
    }
    close(fd);
}

void OnFatalSignal(int signo, siginfo_t* info, void* context) {
    // The first fault speaks; a second thread faulting meanwhile waits for the process to end.
    if (g_entered.exchange(true)) {
        for (;;) pause();
    }
    // SIGABRT comes from a call and not from a memory access, so its si_addr holds no fault
    // address.
    const bool hasAddress = signo != SIGABRT && info;
    char line[1024];
    TimePrefix(line);
    size_t length = 13;
    // Writing starts on the prefix's terminating zero, and two bytes stay reserved for the line
    // end added below.
    length += detail::FormatLine(line + length, sizeof line - length - 2, "signal", static_cast<uint64_t>(signo),
                                 SignalName(signo), hasAddress,
                                 hasAddress ? reinterpret_cast<uintptr_t>(info->si_addr) : 0,
                                 InstructionPointer(context));
    const char* file = detail::LogFile();
    if (file[0]) {
        const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            line[length] = '\r';
            line[length + 1] = '\n';
            WriteAll(fd, line, length + 2);
            close(fd);
        }
    }
    line[length] = '\n';
    // Standard error and the system log get the line without its 13 characters of time; the extra
    // 1 is the line end, which only standard error receives.
    WriteAll(STDERR_FILENO, line + 13, length - 13 + 1);
    ToSystemLog(line + 13, length - 13);
    // _exit skips exit handlers and static destructors, which could stumble over state the fault
    // left broken.
    _exit(kFatalFaultExitBase + signo);
}

}  // namespace

namespace fatal_fault_detail {

void RefreshUtcOffset() {
    // localtime_r is not async-signal-safe, so the offset is worked out ahead of time and the
    // handler merely adds it.
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) SetUtcOffsetSeconds(local.tm_gmtoff);
}

}  // namespace fatal_fault_detail

void InstallFatalFaultHandler() {
    if (g_installed.exchange(true)) return;
    detail::RefreshUtcOffset();
    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    // An alternate stack belongs to the thread that registers it, so the main thread has to make
    // this call for its own overflow to be covered.
    sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // With these signals blocked while the handler runs, it cannot be entered again on the same
    // thread, where it would find g_entered set and pause for ever.
    for (int signo : kSignals) sigaddset(&action.sa_mask, signo);
    for (int signo : kSignals) sigaction(signo, &action, nullptr);
}

}  // namespace varn::platform
