// Calendar events configured by the administrator (once, daily, weekly, monthly): their thread
// checks them twice a second and asks the engine to start the scenario of a due event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varn {

enum TIntTimerEventKind : uint8_t { Once = 0, Daily = 1, Weekly = 2, Monthly = 3 };

struct TIntTimerEvent {
    uint8_t Kind = Once;  // other values never fire
    int32_t EventID = -1;  // the scenario number to start
    // OLE date. Once: date and time; Daily: time of day; Weekly: day of week (1 = Sunday) plus the
    // time of day; Monthly: day of month plus the time of day.
    double Time = 0;
};

// One row of the "TimerEvents" table: Kind (2 hex digits), EventID (8), the eight bytes of Time
// in memory order (16): 26 upper-case hex digits.
std::string TimerEventToText(const TIntTimerEvent& Event);
// Malformed parts take defaults: Kind 0, EventID -1, Time = Now.
TIntTimerEvent TimerEventFromText(std::string_view Line, double Now);

// The rows of the "TimerEvents" table in the settings file; connected at start-up to the
// settings store.
class tTimerEventsTable {
public:
    virtual ~tTimerEventsTable() = default;
    virtual std::vector<std::string> LoadTimerEvents() = 0;
    virtual void SaveTimerEvents(const std::vector<std::string>& Rows) = 0;
};

class tIntTimerEventsManager {
public:
    using tEventHandler = std::function<void(int32_t EventID)>;

    static constexpr int kCheckPeriodMs = 500;

    struct Options {
        std::function<double()> Now;  // local date and time as an OLE date; default: the clock
        bool StartThread = true;      // false: the owner drives Check() itself
    };

    // Loads the events from the table, then starts the thread.
    explicit tIntTimerEventsManager(tTimerEventsTable& Table);
    tIntTimerEventsManager(tTimerEventsTable& Table, Options options);
    // Saves the events, then stops the thread.
    ~tIntTimerEventsManager();
    tIntTimerEventsManager(const tIntTimerEventsManager&) = delete;
    tIntTimerEventsManager& operator=(const tIntTimerEventsManager&) = delete;

    // Called with the lock held, on the events thread.
    void SetOnEvent(tEventHandler handler);

    int AddEvent(const TIntTimerEvent& Event);
    bool DeleteEvent(int Index);
    bool UpdateEvent(int Index, const TIntTimerEvent& Event);
    int EventCount() const;
    std::optional<TIntTimerEvent> GetEvent(int Index) const;
    void SaveEvents();

    // One check of every event against the current time with a window of 500 ms.
    void Check();

private:
    void ThreadBody();

    tTimerEventsTable& table_;
    std::function<double()> now_;
    mutable std::recursive_mutex lock_;  // a handler may look at the events
    std::vector<TIntTimerEvent> events_;
    tEventHandler onEvent_;

    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace varn
