/*
 * Reads wall time from the realtime clock, split into local calendar fields, and ticks from the
 * steady clock, so that setting the system time does not disturb measured intervals.
 */
#include <ctime>

#include <chrono>

#include "platform/date_time.h"

namespace varn::platform {

DateTime LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    DateTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

uint32_t TickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    // Keeping the low 32 bits wraps the count about every 49.7 days; unsigned subtraction still
    // gives the right interval across one wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

}  // namespace varn::platform
