/*
 * Recognises PostgreSQL addresses and holds the small conversions that the stores share.
 */
#include "libs/tariff/cdr_store.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "platform/date_time.h"

namespace vtar {

bool IsPostgresName(const std::string& name) {
    return name.rfind("postgresql://", 0) == 0 || name.rfind("postgres://", 0) == 0;
}

std::string TimeText(double ole) {
    return varn::platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", varn::platform::FromOleDate(ole));
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

int32_t AllowedSeconds(int64_t balance, int32_t rate) {
    // A rate of zero or less means no limit; balance 250 at rate 100 gives 250 * 60 / 100 = 150
    // seconds.
    const double seconds = rate > 0 ? std::floor(double(balance) * 60 / rate) : double(INT_MAX);
    return seconds <= 0 ? 0 : seconds >= INT_MAX ? INT_MAX : static_cast<int32_t>(seconds);
}

}  // namespace vtar
