// The log streaming thread: every thread of the service hands its log lines to this one queue, and
// this thread alone forwards them to the configuration clients and to the program-wide logger.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/file_log.h"
#include "log/line_batch.h"

namespace varn {

// Where streamed lines go to the configuration clients; the configuration server registers it
// while it exists (it picks the clients for the target and adds its own time prefix).
class ConfigClientsLogOutput {
public:
    virtual ~ConfigClientsLogOutput() = default;
    // target: a configuration client index, or -1 for all clients.
    virtual void SendLogLine(std::string_view text, int32_t target) = 0;
};

class TLogStreammer {
public:
    static constexpr uint32_t kDequeueTimeoutMs = 200;
    // After a batch, how long lines gather before the next one is taken.
    static constexpr std::chrono::microseconds kGatherTime{1000};

    // Asked for every line: whether streamed lines go to the log file too (the owner reads its
    // setting); none means always.
    using FileLoggingSwitch = bool (*)();

    explicit TLogStreammer(FileLoggingSwitch toFile = nullptr);  // the thread starts at once
    ~TLogStreammer();  // stops the thread and waits for it
    TLogStreammer(const TLogStreammer&) = delete;
    TLogStreammer& operator=(const TLogStreammer&) = delete;

    // Any thread: queues a copy of the line.
    void Enqueue(std::string_view text, int32_t target);
    // Waits at most timeoutMs for an entry; true when one was taken.
    bool Dequeue(std::string& text, int32_t& target, uint32_t timeoutMs);
    // The line to the configuration clients when an output is registered, then to the log file
    // unless the switch says no.
    void Deliver(std::string_view text, int32_t target);

    // Sets (or with nullptr clears) the configuration clients' output. Once this returns, the
    // previous output is not called any more.
    void SetConfigClientsOutput(ConfigClientsLogOutput* output);

    // Asks the thread to stop and waits until its body has returned; the body first delivers the
    // entries queued until then. Entries queued afterwards are not delivered.
    void Stop();

private:
    // Each line's text with its target.
    using tEntries = tLineBatch<int32_t>;
    void Execute();
    // Every line queued at once, in order: to the clients one by one, to the file in one batch.
    void DeliverAll(const tEntries& entries);

    std::mutex Lock;
    tEntries Queue;
    // Woken only when the streaming thread waits, so a producer's append costs no system call
    // while the thread is busy.
    std::condition_variable Signal;
    bool Waiting = false;
    std::mutex OutputLock;
    ConfigClientsLogOutput* Output = nullptr;
    std::atomic<bool> Terminated{false};
    FileLoggingSwitch ToFile;
    std::vector<tLogLine> lines_;  // the streaming thread's batch for the file
    std::thread Thread;
};

}  // namespace varn
