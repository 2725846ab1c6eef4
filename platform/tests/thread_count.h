// The threads this process runs now.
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
#include <fstream>
#include <iterator>
#include <string>
#endif

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

namespace varn::testing {

// The identifiers of this process's threads that have not ended. A thread's handle is signalled
// once it has run its last instruction; on Linux a joined thread is reaped by the kernel a moment
// after the join, so there a thread counts as ended once it is a zombie or gone.
inline std::set<uint64_t> RunningThreads() {
    std::set<uint64_t> ids;
#ifdef _WIN32
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
        if (!thread) continue;  // gone
        if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) ids.insert(entry.th32ThreadID);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
#else
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos || paren + 2 >= text.size()) continue;  // gone while read
        const char state = text[paren + 2];
        if (state != 'Z' && state != 'X') ids.insert(std::stoull(task.path().filename().string()));
    }
#endif
    return ids;
}

inline size_t ThreadCount() { return RunningThreads().size(); }

// The threads to compare with after the code under test: one thread is made and joined first, so
// that a runtime starting helper threads of its own with the process's first new thread (the
// ThreadSanitizer's background thread) has done so. A joined thread may still be listed for a
// moment after the join returns (longer on a busy machine), so the threads are read once it has ended.
inline std::set<uint64_t> RunningThreadsBeforeTest() {
    uint64_t id = 0;
#ifdef _WIN32
    std::thread([&] { id = GetCurrentThreadId(); }).join();
#else
    std::thread([&] { id = static_cast<uint64_t>(::syscall(SYS_gettid)); }).join();
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RunningThreads().count(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return RunningThreads();
}

inline size_t ThreadCountBeforeTest() { return RunningThreadsBeforeTest().size(); }

}  // namespace varn::testing
