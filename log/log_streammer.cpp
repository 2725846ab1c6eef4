#include "log/log_streammer.h"

#include <chrono>

#include "log/global_log.h"

namespace varn {

TLogStreammer::TLogStreammer(FileLoggingSwitch toFile) : ToFile(toFile), Thread([this] { Execute(); }) {}

TLogStreammer::~TLogStreammer() { Stop(); }

void TLogStreammer::Enqueue(std::string_view text, int32_t target) {
    {
        std::lock_guard lock(Lock);
        Queue.Add(text, target);
        if (!Waiting) return;
    }
    Signal.notify_one();
}

bool TLogStreammer::Dequeue(std::string& text, int32_t& target, uint32_t timeoutMs) {
    std::unique_lock lock(Lock);
    Waiting = true;
    Signal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !Queue.Empty() || Terminated.load(); });
    Waiting = false;
    if (Queue.Empty()) return false;  // timed out, or the wake-up of Stop
    text.assign(Queue.Text(0));
    target = Queue.TagOf(0);
    Queue.PopFront();
    return true;
}

void TLogStreammer::Deliver(std::string_view text, int32_t target) {
    {
        std::lock_guard lock(OutputLock);
        if (Output) Output->SendLogLine(text, target);
    }
    if (!ToFile || ToFile()) LogWrite(text);
}

void TLogStreammer::DeliverAll(const tEntries& entries) {
    {
        std::lock_guard lock(OutputLock);
        if (Output)
            for (size_t i = 0; i < entries.Size(); ++i) Output->SendLogLine(entries.Text(i), entries.TagOf(i));
    }
    if (ToFile && !ToFile()) return;
    lines_.clear();
    for (size_t i = 0; i < entries.Size(); ++i) lines_.push_back(tLogLine{entries.Text(i), {}, true});
    LogWriteLines(lines_.data(), lines_.size());
}

void TLogStreammer::SetConfigClientsOutput(ConfigClientsLogOutput* output) {
    std::lock_guard lock(OutputLock);
    Output = output;
}

void TLogStreammer::Stop() {
    {
        std::lock_guard lock(Lock);  // a thread about to wait sees the flag or gets the wake-up
        Terminated = true;
    }
    Signal.notify_all();
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) Thread.join();
}

void TLogStreammer::Execute() {
    // Swapped with the queue: the two batches' buffers take turns, so lines cost no allocation.
    tEntries batch;
    for (bool last = false; !last;) {
        {
            std::unique_lock lock(Lock);
            Waiting = true;
            Signal.wait_for(lock, std::chrono::milliseconds(kDequeueTimeoutMs),
                            [&] { return !Queue.Empty() || Terminated.load(); });
            Waiting = false;
            // What was queued before the stop request is still written: nothing logged at
            // shutdown is lost.
            last = Terminated.load();
            batch.Swap(Queue);
        }
        if (batch.Empty()) continue;
        DeliverAll(batch);
        batch.Clear();
        // Under a stream of lines, let the next ones gather for a moment instead of being woken
        // for each: a wake-up costs the producer (the main thread) more than the line itself.
        if (!last) std::this_thread::sleep_for(kGatherTime);
    }
}

}  // namespace varn
