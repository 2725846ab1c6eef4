/*
 * Reads the clock as local calendar fields and turns them into a day number with the time as a
 * fraction; the other way, it finds the day of the month and the weekday of such a number. Both
 * directions go through a count of days from 1 January 1970. TickCount is separate and serves for
 * measuring intervals, not dates.
 */
#include "services/local_time.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

namespace varn {
namespace {

constexpr int64_t kOleEpochToUnixDays = 25569;  // 30 December 1899 to 1 January 1970
constexpr double kMsPerDay = 86400000.0;

// Days since 1 January 1970 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day falls at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0, so 1 April gives (153 + 2) / 5 + 1 - 1 = 31, the length of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil but keeps only the day: for 0 it finds day 306 of the March-based year,
// month 10, and returns 1, for 1 January.
unsigned DayFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    return doy - (153 * mp + 2) / 5 + 1;
}

int64_t WholeDays(double date) { return static_cast<int64_t>(std::floor(date)); }

}  // namespace

LocalDateTime LocalNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    {
        // std::localtime shares one buffer per process.
        static std::mutex m;
        std::lock_guard<std::mutex> lock(m);
        if (const std::tm* p = std::localtime(&secs)) tm = *p;
    }
    LocalDateTime t;
    t.Year = tm.tm_year + 1900;
    t.Month = tm.tm_mon + 1;
    t.Day = tm.tm_mday;
    t.Hour = tm.tm_hour;
    t.Minute = tm.tm_min;
    t.Second = tm.tm_sec;
    t.Millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return t;
}

double ToOleDate(const LocalDateTime& t) {
    const int64_t days = DaysFromCivil(t.Year, static_cast<unsigned>(t.Month), static_cast<unsigned>(t.Day)) +
                         kOleEpochToUnixDays;
    const double ms = ((t.Hour * 60.0 + t.Minute) * 60.0 + t.Second) * 1000.0 + t.Millisecond;
    // Noon on 1 January 1970 gives 25569 + 43200000 / 86400000 = 25569.5.
    return static_cast<double>(days) + ms / kMsPerDay;
}

double OleDateNow() { return ToOleDate(LocalNow()); }

int OleDayOfMonth(double date) { return static_cast<int>(DayFromDays(WholeDays(date) - kOleEpochToUnixDays)); }

int OleDayOfWeek(double date) {
    // Day 0, 30 December 1899, was a Saturday.
    int64_t r = (WholeDays(date) + 6) % 7;
    // The remainder takes the sign of the dividend: day -7 gives -1, which becomes 6 and so 7,
    // Saturday.
    if (r < 0) r += 7;
    return static_cast<int>(r) + 1;
}

uint32_t TickCount() {
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days. Unsigned
    // subtraction still measures across the wrap: from 4294967290 to 5 is 11.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace varn
