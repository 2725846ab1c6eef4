// Local date and time for the calendar events and the unique tokens, and the OLE Automation date
// (days since 30 December 1899, the fraction being the time of day) that the service hands on.
#pragma once

#include <cstdint>

namespace varn {

struct LocalDateTime {
    int Year = 1899, Month = 12, Day = 30;  // Month 1-12, Day 1-31
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

LocalDateTime LocalNow();
double OleDateNow();  // the current local date and time

double ToOleDate(const LocalDateTime& t);
// Day of the month (1-31) and day of the week (1 = Sunday to 7 = Saturday) of an OLE date.
int OleDayOfMonth(double date);
int OleDayOfWeek(double date);

// Milliseconds of a steady clock as a wrapping 32-bit count (the engine's tick count).
uint32_t TickCount();

}  // namespace varn
