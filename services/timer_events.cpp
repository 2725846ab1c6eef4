/*
 * Keeps a list of calendar events, compares it with the clock and calls a handler with the id of
 * each event that is due. The constructor loads the list from the table's text rows and can then
 * start a thread that runs Check every kCheckPeriodMs; without the thread, the owner calls Check.
 * One recursive lock guards the list and the handler, and a separate mutex guards the stop flag.
 * Changes stay in memory until SaveEvents, which the destructor calls too.
 */
#include "services/timer_events.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "log/caught_failure.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "platform/date_time.h"
#include "services/text_utils.h"

namespace varn {
namespace {

void PutHex(std::string& out, uint64_t v, int digits) {
    // The shifted value can still carry higher bits, as 0x1F does at the last digit, so this
    // relies on HexDigit using the low four only.
    for (int k = digits - 1; k >= 0; --k) out.push_back(HexDigit(static_cast<unsigned>(v >> (4 * k))));
}

// The hex number in text[from, from + digits), or nothing when one of them is not a hex digit.
std::optional<uint32_t> ReadHex(std::string_view text, size_t from, size_t digits) {
    if (text.size() < from + digits) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
        int d = HexValue(text[from + k]);
        if (d < 0) return std::nullopt;
        // `digits` must not exceed 8, or the first digits are shifted out of the 32 bits.
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// Floor rather than truncation keeps the result from going negative: -1.25 gives 0.75.
double Fraction(double date) { return date - std::floor(date); }

}  // namespace

std::string TimerEventToText(const TIntTimerEvent& e) {
    std::string out;
    out.reserve(26);
    PutHex(out, e.Kind, 2);
    PutHex(out, static_cast<uint32_t>(e.EventID), 8);
    std::string bytes;
    // The time is stored as its raw bytes, not as decimal text, so it comes back bit for bit.
    WireWriter(bytes).f64(e.Time);
    for (char b : bytes) PutHex(out, static_cast<uint8_t>(b), 2);
    return out;
}

TIntTimerEvent TimerEventFromText(std::string_view line, double now) {
    TIntTimerEvent e;
    if (auto kind = ReadHex(line, 0, 2)) e.Kind = static_cast<uint8_t>(*kind);
    if (auto id = ReadHex(line, 2, 8)) e.EventID = static_cast<int32_t>(*id);
    // Set before the digits are read, so the early return below leaves a usable time and never a
    // half-read one.
    e.Time = now;
    uint8_t bytes[8];
    for (size_t k = 0; k < 8; ++k) {
        // The time follows 2 digits of kind and 8 of id, so pair 0 is at 10 and pair 7 at 24.
        auto b = ReadHex(line, 10 + 2 * k, 2);
        if (!b) return e;
        bytes[k] = static_cast<uint8_t>(*b);
    }
    e.Time = WireReader(bytes, sizeof bytes).f64(now);
    return e;
}

tIntTimerEventsManager::tIntTimerEventsManager(tTimerEventsTable& table) : tIntTimerEventsManager(table, Options{}) {}

tIntTimerEventsManager::tIntTimerEventsManager(tTimerEventsTable& table, Options options)
    : table_(table), now_(options.Now ? std::move(options.Now) : std::function<double()>(&platform::OleDateNow)) {
    // Read once, so all rows with an unreadable time get the same default.
    const double now = now_();
    for (const std::string& row : table_.LoadTimerEvents()) events_.push_back(TimerEventFromText(row, now));
    if (options.StartThread) thread_ = std::thread([this] { ThreadBody(); });
}

tIntTimerEventsManager::~tIntTimerEventsManager() {
    SaveEvents();
    {
        // The thread tests the flag under this mutex, so setting it here cannot slip between that
        // test and its sleep and lose the wake-up. The lock must be released before the join, as
        // the thread needs it to leave its wait.
        std::lock_guard<std::mutex> lock(stopLock_);
        stop_ = true;
    }
    stopSignal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void tIntTimerEventsManager::SetOnEvent(tEventHandler handler) {
    // Check holds this lock while it calls the handler, so when another thread returns from here,
    // no call of the old handler is still running.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    onEvent_ = std::move(handler);
}

int tIntTimerEventsManager::AddEvent(const TIntTimerEvent& e) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    events_.push_back(e);
    return static_cast<int>(events_.size()) - 1;
}

bool tIntTimerEventsManager::DeleteEvent(int index) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (index < 0 || index >= static_cast<int>(events_.size())) return false;
    // Later events move down by one, so indexes obtained earlier may now name another event.
    events_.erase(events_.begin() + index);
    return true;
}

bool tIntTimerEventsManager::UpdateEvent(int index, const TIntTimerEvent& e) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (index < 0 || index >= static_cast<int>(events_.size())) return false;
    events_[index] = e;
    return true;
}

int tIntTimerEventsManager::EventCount() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return static_cast<int>(events_.size());
}

std::optional<TIntTimerEvent> tIntTimerEventsManager::GetEvent(int index) const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (index < 0 || index >= static_cast<int>(events_.size())) return std::nullopt;
    return events_[index];
}

void tIntTimerEventsManager::SaveEvents() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<std::string> rows;
    rows.reserve(events_.size());
    for (const TIntTimerEvent& e : events_) rows.push_back(TimerEventToText(e));
    table_.SaveTimerEvents(rows);
}

void tIntTimerEventsManager::Check() {
    constexpr double kWindow = kCheckPeriodMs / 86400000.0;
    // Handlers run under this lock and may call back into the manager, which would deadlock on a
    // mutex that is not recursive.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const double now = now_();
    const double t = Fraction(now);
    // Index loop: a handler may add events while we walk.
    for (size_t k = 0; k < events_.size(); ++k) {
        // A copy, since a handler that adds or deletes events can move the vector's elements.
        const TIntTimerEvent e = events_[k];
        bool due = false;
        switch (e.Kind) {
            case Once:
                // Open at the start and closed at the end, so a time exactly on one check is not
                // found again by a check one period later.
                due = now - kWindow < e.Time && e.Time <= now;
                break;
            case Daily:
                due = t - kWindow < e.Time && e.Time <= t;
                break;
            case Weekly:
            case Monthly: {
                const int day = e.Kind == Weekly ? platform::OleDayOfWeek(now) : platform::OleDayOfMonth(now);
                const double f = Fraction(e.Time);
                // For 16.25 the whole part must equal the day and 0.25 must lie in the window. A
                // stored row can hold any eight bytes, so infinite and not-a-number times are
                // ruled out first.
                due = std::isfinite(e.Time) && std::trunc(e.Time) == day && t - kWindow < f && f <= t;
                break;
            }
            default:
                break;
        }
        if (due && onEvent_) onEvent_(e.EventID);
    }
}

void tIntTimerEventsManager::ThreadBody() {
    std::unique_lock<std::mutex> lock(stopLock_);
    for (;;) {
        // True only when stopping, false when the period has passed. The flag is tested before
        // sleeping, so a stop requested during Check ends the loop at once.
        if (stopSignal_.wait_for(lock, std::chrono::milliseconds(kCheckPeriodMs), [this] { return stop_; })) break;
        // Released so that the destructor can set the flag while a handler is still running.
        lock.unlock();
        try {
            Check();
        } catch (...) {
            // A failing handler must not end the calendar.
            LogCaughtFailure("tIntTimerEventsManager.Check");
        }
        lock.lock();
    }
}

}  // namespace varn
