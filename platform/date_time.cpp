/*
 * Converts between calendar fields and OLE dates by way of a day count from 1970-01-01, and
 * formats the fields through a pattern. DaysFromCivil and CivilFromDays are inverses, and both
 * conversions shift their count by kOleEpochDays. Functions that start from an OLE number check
 * for non-finite input before casting it to an integer.
 */
#include "platform/date_time.h"

#include <cmath>

namespace varn::platform {

namespace {

class LocalClock final : public Clock {
public:
    DateTime Now() const override { return LocalNow(); }
};

// Days from 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day within the March-based year: 1 March gives 0 and 1 April gives (153 * 1 + 2) / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years; 719468 is the distance from 1 March of
    // year 0 to 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day count first, so that dividing by 365 gives the year
    // within the era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

const int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;

// Collects the digits lowest first and writes them out in reverse. The width is a minimum: at
// width 2, 7 gives "07" and 123 stays "123".
void Put(std::string& out, int value, int width) {
    char buf[16];
    int n = 0;
    unsigned v = static_cast<unsigned>(value < 0 ? -value : value);
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 15);
    while (n < width && n < 15) buf[n++] = '0';
    if (value < 0) out.push_back('-');
    while (n) out.push_back(buf[--n]);
}

char Low(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

size_t RunLength(std::string_view p, size_t i) {
    // Letter case is ignored, so "Yyyy" counts as one field of four.
    size_t n = 1;
    while (i + n < p.size() && Low(p[i + n]) == Low(p[i])) ++n;
    return n;
}

}  // namespace

const Clock& SystemClock() {
    static const LocalClock clock;
    return clock;
}

double ToOleDate(const DateTime& t) {
    int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) - kOleEpochDays;
    double frac = ((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond;
    frac /= kMsPerDay;
    // Before the epoch the time is subtracted from the negative day: 29 December 1899 at 06:00 is
    // -1 - 0.25 = -1.25.
    return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

DateTime FromOleDate(double ole) {
    DateTime t;
    // NaN, infinities and values beyond three million days give the default DateTime, 30 December
    // 1899 at midnight; the limit also keeps the casts below in range.
    if (!std::isfinite(ole) || std::fabs(ole) > 3.0e6) return t;
    double whole = std::trunc(ole);
    double frac = std::fabs(ole - whole);
    int64_t ms = std::llround(frac * kMsPerDay);
    int64_t days = static_cast<int64_t>(whole);
    if (ms >= 86400000) {  // rounding reached the next day
        ms -= 86400000;
        days += ole >= 0 ? 1 : -1;
    }
    CivilFromDays(days + kOleEpochDays, t.year, t.month, t.day);
    t.millisecond = static_cast<int>(ms % 1000);
    t.second = static_cast<int>(ms / 1000 % 60);
    t.minute = static_cast<int>(ms / 60000 % 60);
    t.hour = static_cast<int>(ms / 3600000);
    return t;
}

double OleDateNow() { return ToOleDate(LocalNow()); }

int OleDayOfMonth(double ole) { return FromOleDate(ole).day; }

int OleDayOfWeek(double ole) {
    // Gives Saturday, the weekday of the default date that FromOleDate returns for such input.
    if (!std::isfinite(ole)) return 7;
    // Day 0, 30 December 1899, was a Saturday.
    int64_t r = (static_cast<int64_t>(std::floor(ole)) + 6) % 7;
    // The remainder takes the sign of the dividend in C++, so a negative one is lifted into 0 to
    // 6. Day 1 needs no lift: (1 + 6) % 7 = 0, returned as 1, Sunday.
    if (r < 0) r += 7;
    return static_cast<int>(r) + 1;
}

std::string FormatDateTime(std::string_view p, const DateTime& t) {
    std::string out;
    out.reserve(p.size() + 16);
    // Set by an hour field and cleared by any other field. Literals and separators skip the
    // update, so "hh:mm" prints minutes, while in "hh:nn mm" the last field is the month.
    bool afterHour = false;
    for (size_t i = 0; i < p.size();) {
        char c = Low(p[i]);
        if (p[i] == '"' || p[i] == '\'') {
            size_t close = p.find(p[i], i + 1);
            // A quote that is never closed makes the rest of the pattern literal.
            if (close == std::string_view::npos) close = p.size();
            out.append(p.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        size_t n = RunLength(p, i);
        switch (c) {
            case 'y':
                if (n >= 3) Put(out, t.year, 4);
                else Put(out, t.year % 100, 2);
                break;
            case 'm':
                if (afterHour) Put(out, t.minute, n >= 2 ? 2 : 1);
                else Put(out, t.month, n >= 2 ? 2 : 1);
                break;
            case 'd': Put(out, t.day, n >= 2 ? 2 : 1); break;
            case 'h': Put(out, t.hour, n >= 2 ? 2 : 1); break;
            case 'n': Put(out, t.minute, n >= 2 ? 2 : 1); break;
            case 's': Put(out, t.second, n >= 2 ? 2 : 1); break;
            case 'z': Put(out, t.millisecond, n >= 3 ? 3 : 1); break;
            default:
                out.append(p.substr(i, n));
                i += n;
                continue;
        }
        afterHour = c == 'h';
        i += n;
    }
    return out;
}

}  // namespace varn::platform
