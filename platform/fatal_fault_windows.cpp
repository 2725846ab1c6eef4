/*
 * Writes the last line of a crashing Windows process and then ends it. Two routes lead to Report:
 * the filter for exceptions that nobody handled, and the SIGABRT handler for an abort. Report puts
 * the time before the text from FormatLine, sends it to the log file, standard error and the
 * system log in that order, and does not return.
 */
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/fatal_fault.h"
#include "platform/system_log.h"

namespace varn::platform {

namespace {

namespace detail = fatal_fault_detail;

std::atomic<bool> g_installed{false};
std::atomic<bool> g_entered{false};

const char* ExceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
        case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
        // The line still carries the number of a code that has no name here.
        default: return "EXCEPTION";
    }
}

// "HH:NN:SS.ZZZ " in local time, as the log file's lines begin.
void TimePrefix(char out[14]) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    // Thirteen characters and the terminating zero fill the 14 bytes exactly; Report relies on
    // this when it continues at 13.
    std::snprintf(out, 14, "%02u:%02u:%02u.%03u ", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

[[noreturn]] void Report(const char* kind, uint64_t number, const char* name, bool hasAddress, uintptr_t dataAddress,
                         uintptr_t codeAddress, UINT exitCode) {
    // The first fault speaks; a second thread faulting meanwhile waits for the process to end.
    if (g_entered.exchange(true)) {
        for (;;) Sleep(INFINITE);
    }
    char line[1024];
    TimePrefix(line);
    size_t length = 13;
    length += detail::FormatLine(line + length, sizeof line - length - 2, kind, number, name, hasAddress, dataAddress,
                                 codeAddress);
    const char* file = detail::LogFile();
    if (file[0]) {
        // With append access alone, the write lands at the end of the file, and the sharing flags
        // tolerate other handles that read, write or delete it.
        HANDLE h = CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            line[length] = '\r';
            line[length + 1] = '\n';
            DWORD written = 0;
            WriteFile(h, line, static_cast<DWORD>(length + 2), &written, nullptr);
            CloseHandle(h);
        }
    }
    // Replaces the '\r' written for the log file, so standard error gets a bare '\n'.
    line[length] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line + 13, static_cast<DWORD>(length - 13 + 1), &written, nullptr);
    WriteSystemLog(SystemLogLevel::Error, std::string_view(line + 13, length - 13));
    TerminateProcess(GetCurrentProcess(), exitCode);
    // Keeps the function from returning, as its noreturn promise demands.
    for (;;) Sleep(INFINITE);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
    const DWORD code = r ? r->ExceptionCode : 0;
    // For these two codes the first parameter tells the kind of access and the second the data
    // address, so both must be present.
    const bool hasAddress = r && (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR) &&
                            r->NumberParameters >= 2;
    // The code is printed in decimal: an access violation, 0xC0000005, appears as 3221225477.
    // Without a code the exit status is 1, since 0 would look like success.
    Report("exception", code, ExceptionName(code), hasAddress, hasAddress ? r->ExceptionInformation[1] : 0,
           r ? reinterpret_cast<uintptr_t>(r->ExceptionAddress) : 0, code ? code : 1);
}

extern "C" void OnAbort(int) {
    // A signal handler of this form receives no code address, so the line names no library.
    Report("signal", SIGABRT, "SIGABRT", false, 0, 0, kFatalFaultExitBase + SIGABRT);
}

}  // namespace

namespace fatal_fault_detail {

void RefreshUtcOffset() {
    TIME_ZONE_INFORMATION tz{};
    const DWORD mode = GetTimeZoneInformation(&tz);
    long bias = tz.Bias;
    if (mode == TIME_ZONE_ID_DAYLIGHT) bias += tz.DaylightBias;
    else if (mode == TIME_ZONE_ID_STANDARD) bias += tz.StandardBias;
    // The bias counts minutes from local time to UTC, hence the minus. A Bias of -60 with a
    // DaylightBias of -60 gives -120 in summer, and so 7200 seconds east.
    SetUtcOffsetSeconds(-bias * 60);
}

}  // namespace fatal_fault_detail

// The process ends with the exception's code, as Windows reports a crashed program.
void InstallFatalFaultHandler() {
    if (g_installed.exchange(true)) return;
    detail::RefreshUtcOffset();
    SetUnhandledExceptionFilter(OnUnhandledException);
    std::signal(SIGABRT, OnAbort);
}

}  // namespace varn::platform
