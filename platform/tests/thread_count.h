// The number of threads this process runs now.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

namespace varn::testing {

inline size_t ThreadCount() {
    size_t n = 0;
#ifdef _WIN32
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snapshot);
#else
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
    return n;
}

}  // namespace varn::testing
