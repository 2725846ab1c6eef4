// The number of threads this process runs now.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#endif

#include <chrono>
#include <cstdint>
#include <thread>

namespace varn::testing {

// Whether the system still lists the thread of that identifier in this process.
inline bool ThreadListed(uint64_t id) {
#ifdef _WIN32
    bool listed = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && !listed; more = Thread32Next(snapshot, &entry))
        listed = entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID == id;
    CloseHandle(snapshot);
    return listed;
#else
    std::error_code ec;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(id), ec);
#endif
}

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

// The count to compare with after the code under test: one thread is made and joined first, so
// that a runtime starting helper threads of its own with the process's first new thread (the
// ThreadSanitizer's background thread) has done so. A joined thread may still be listed for a
// moment after the join returns (longer on a busy machine), so the count is taken once it is gone.
inline size_t ThreadCountBeforeTest() {
    uint64_t id = 0;
#ifdef _WIN32
    std::thread([&] { id = GetCurrentThreadId(); }).join();
#else
    std::thread([&] { id = static_cast<uint64_t>(::syscall(SYS_gettid)); }).join();
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadListed(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ThreadCount();
}

}  // namespace varn::testing
