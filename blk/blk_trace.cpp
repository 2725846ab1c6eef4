#include "blk/blk_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log/global_log.h"

namespace varn {
namespace {
std::mutex gObserverLock;
BlkTraceObserver* gObserver = nullptr;
std::atomic<bool> gHasObserver{false};
}  // namespace

void SetBlkTraceObserver(BlkTraceObserver* observer) {
    std::lock_guard<std::mutex> g(gObserverLock);
    gObserver = observer;
    gHasObserver = observer != nullptr;
}

void BlkTrace(std::string_view text, std::string_view prefix) {
    LogWritePrefixed(text, prefix);
    if (!gHasObserver.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(gObserverLock);
    if (gObserver) gObserver->OnTrace(prefix, text);
}

std::string BlkFormat(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string s;
    if (n < 0) {
        va_end(again);
        return s;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        s.assign(small, n);
    } else {
        s.resize(n);
        std::vsnprintf(s.data(), n + 1, format, again);
    }
    va_end(again);
    return s;
}

}  // namespace varn
