#include "log/log_streammer.h"

#include <chrono>

#include "log/global_log.h"

namespace varn {

TLogStreammer::TLogStreammer(FileLoggingSwitch toFile) : ToFile(toFile), Thread([this] { Execute(); }) {}

TLogStreammer::~TLogStreammer() { Stop(); }

void TLogStreammer::Enqueue(std::string_view text, int32_t target) {
    {
        std::lock_guard lock(Lock);
        Queue.push_back(Entry{std::string(text), target});
        if (!Waiting) return;
    }
    Signal.notify_one();
}

bool TLogStreammer::Dequeue(std::string& text, int32_t& target, uint32_t timeoutMs) {
    std::unique_lock lock(Lock);
    Waiting = true;
    Signal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !Queue.empty() || Terminated.load(); });
    Waiting = false;
    if (Queue.empty()) return false;  // timed out, or the wake-up of Stop
    text = std::move(Queue.front().Text);
    target = Queue.front().Target;
    Queue.pop_front();
    return true;
}

void TLogStreammer::Deliver(std::string_view text, int32_t target) {
    {
        std::lock_guard lock(OutputLock);
        if (Output) Output->SendLogLine(text, target);
    }
    if (!ToFile || ToFile()) LogWrite(text);
}

void TLogStreammer::DeliverAll(const std::deque<Entry>& entries) {
    {
        std::lock_guard lock(OutputLock);
        if (Output)
            for (const Entry& e : entries) Output->SendLogLine(e.Text, e.Target);
    }
    if (ToFile && !ToFile()) return;
    lines_.clear();
    for (const Entry& e : entries) lines_.push_back(tLogLine{e.Text, {}, true});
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
    std::deque<Entry> batch;
    for (bool last = false; !last;) {
        {
            std::unique_lock lock(Lock);
            Waiting = true;
            Signal.wait_for(lock, std::chrono::milliseconds(kDequeueTimeoutMs),
                            [&] { return !Queue.empty() || Terminated.load(); });
            Waiting = false;
            // What was queued before the stop request is still written: nothing logged at
            // shutdown is lost.
            last = Terminated.load();
            batch.swap(Queue);
        }
        if (batch.empty()) continue;
        DeliverAll(batch);
        batch.clear();
        // Under a stream of lines, let the next ones gather for a moment instead of being woken
        // for each: a wake-up costs the producer (the main thread) more than the line itself.
        if (!last) std::this_thread::sleep_for(kGatherTime);
    }
}

}  // namespace varn
