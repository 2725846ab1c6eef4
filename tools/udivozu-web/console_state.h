// What the web console knows of the service: one configuration-protocol client that subscribes to
// everything and keeps the link state, statistics, sessions, nodes, scenario table, recent log
// lines and the counters of /metrics. Thread-safe: the monitor thread writes, the HTTP threads read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cfg_connection.h"
#include "service_view.h"

namespace udivozu {

struct Counters {
    uint64_t CallsOffered = 0;    // sessions the engine tried to open for calls
    uint64_t CallsCompleted = 0;  // sessions that ended
    uint64_t CallsFailed = 0;     // sessions the engine could not open
    uint64_t LogLines = 0;
    uint64_t Reconnects = 0;      // the service's server link left the ready state, or our link dropped
    int64_t ConfigClients = 0;    // clients of the configuration port as seen since we connected (us included)
};

// One second of the chart: calls opened in it and the round trip of a link-state request.
struct Sample {
    int64_t Second = 0;  // Unix time
    uint32_t Calls = 0;
    int32_t LatencyMs = -1;  // -1: no answer in that second
};

class ConsoleState {
public:
    ConsoleState(std::string host, uint16_t port);
    ~ConsoleState();
    void Start();
    void Stop();

    // JSON of everything the page shows except the log; the last lines of the log (UTF-8).
    std::string SnapshotJson();
    std::vector<std::string> RecentLog(size_t limit);
    // The metrics in the Prometheus text format.
    std::string MetricsText();
    // Waits for something new after generation seen (a log line or a changed state); the new
    // generation, and the log lines after seenLog.
    uint64_t WaitChange(uint64_t seen, std::chrono::milliseconds timeout);
    std::vector<std::string> LogSince(uint64_t& seenLog);

    // Changes through the protocol; the service's own log line of the outcome (UTF-8), or an error.
    std::string ChangeScenario(int32_t id, const std::string& paramsUtf8, bool& ok);
    std::string AddScenario(int32_t id, const std::string& nameUtf8, const std::string& paramsUtf8, bool& ok);

private:
    void Run();
    void Handle(const std::string& m);
    void Changed();
    void Tick(int64_t second, uint32_t calls);
    // Under lock_: forgets what the service said over the link that dropped (or before the one
    // just made): link, registration, statistics, sessions, nodes, scenarios. The counters stay.
    void ForgetLiveState();
    std::string Change(const std::string& message, std::vector<std::string> needles, bool& ok);

    const std::string host_;
    const uint16_t port_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t generation_ = 1;
    bool connected_ = false;
    int link_ = -1;
    std::string linkText_;
    std::optional<int32_t> registration_;
    std::optional<ServiceStats> stats_;
    SessionView view_;
    std::vector<ScenarioRow> scenarios_;
    std::deque<std::string> log_;                      // UTF-8, the last kLogKept
    uint64_t logCount_ = 0;                            // lines ever kept: the index after log_.back()
    Counters counters_;
    uint64_t completedEarlier_ = 0;  // calls completed in the views of earlier connections
    std::deque<Sample> samples_;  // the last kSamplesKept seconds
    uint32_t callsThisSecond_ = 0;

    // Changes go out on the monitor's connection, one at a time, and their outcome comes back as
    // a log line; the waiter is woken when it arrives.
    std::mutex changeLock_;
    std::vector<std::string> changeNeedles_;  // all of them in the outcome's line
    std::optional<std::string> changeLine_;

    std::shared_ptr<CfgConnection> conn_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace udivozu
