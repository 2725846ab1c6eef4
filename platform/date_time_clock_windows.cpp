#include <windows.h>

#include "platform/date_time.h"

namespace varn::platform {

DateTime LocalNow() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

// The system's tick count itself, so that it agrees with what the loaded libraries read.
uint32_t TickCount() { return GetTickCount(); }

}  // namespace varn::platform
