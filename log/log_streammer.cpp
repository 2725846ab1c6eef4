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
    }
    Signal.release();
}

bool TLogStreammer::Dequeue(std::string& text, int32_t& target, uint32_t timeoutMs) {
    if (!Signal.try_acquire_for(std::chrono::milliseconds(timeoutMs))) return false;
    std::lock_guard lock(Lock);
    if (Queue.empty()) return false;  // the wake-up of Stop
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

void TLogStreammer::SetConfigClientsOutput(ConfigClientsLogOutput* output) {
    std::lock_guard lock(OutputLock);
    Output = output;
}

void TLogStreammer::Stop() {
    if (!Terminated.exchange(true)) Signal.release();
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) Thread.join();
}

void TLogStreammer::Execute() {
    std::string text;
    int32_t target = -1;
    while (!Terminated.load()) {
        if (Dequeue(text, target, kDequeueTimeoutMs)) Deliver(text, target);
    }
    // What was queued before the stop request is still written: nothing logged at shutdown is lost.
    std::deque<Entry> rest;
    {
        std::lock_guard lock(Lock);
        rest.swap(Queue);
    }
    for (const Entry& e : rest) Deliver(e.Text, e.Target);
}

}  // namespace varn
