/*
 * Hands each trace line to the queued log first and then to the one observer, if set; an atomic
 * flag spares the observer lock when there is none.
 */
#include "blk/blk_trace.h"

#include <atomic>
#include <cstdarg>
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
    // Queued: the trace is written by the log file thread, not by the thread that sends.
    LogWritePrefixedQueued(text, prefix);
    if (!gHasObserver.load(std::memory_order_relaxed)) return;
    // The observer runs under this lock, so clearing it waits for a running OnTrace, and OnTrace
    // must not trace or change the observer itself.
    std::lock_guard<std::mutex> g(gObserverLock);
    if (gObserver) gObserver->OnTrace(prefix, text);
}

void BlkTraceFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[kFormatSmall];
    std::string large;
    const std::string_view text = VFormatInto(small, sizeof small, large, format, args);
    va_end(args);
    BlkTrace(text);
}

}  // namespace varn
