// Local date and time with milliseconds, OLE Automation dates, date-time patterns and the
// millisecond tick count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varn::platform {

struct DateTime {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    bool operator==(const DateTime&) const = default;
};

// Where the current local time comes from; tests hand their own to the parts that read the time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual DateTime Now() const = 0;
};

// The system's local time.
const Clock& SystemClock();
DateTime LocalNow();

// OLE Automation date: days since 30 December 1899, the fraction being the time of day (for days
// before that date the fraction still counts forward, as the format defines).
double ToOleDate(const DateTime& t);
DateTime FromOleDate(double ole);
double OleDateNow();  // the current local date and time
// Day of the month (1-31) and day of the week (1 = Sunday to 7 = Saturday) of an OLE date.
int OleDayOfMonth(double ole);
int OleDayOfWeek(double ole);

// Formats a date-time pattern: yyyy, yy, mm, m, dd, d, hh, h, nn, n, ss, s, zzz, z (any letter case;
// "mm" right after an hour means minutes); text between double or single quotes is literal and so
// is every other character.
std::string FormatDateTime(std::string_view pattern, const DateTime& t);

// Milliseconds since an arbitrary start, wrapping as a 32-bit unsigned number.
uint32_t TickCount();

}  // namespace varn::platform
