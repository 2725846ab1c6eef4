// A tariff library whose answers the test sets through the stand_* exports; it keeps what it was
// given. Built once complete and once without tarGetErrorStr.
#include <cstring>
#include <stdexcept>

#include "varn_tariff.h"

namespace {
// Kept after tarFinalize and after a refused tarInitialize, so stand_callback can still call into
// the bridge then.
VarnTarCallback g_callback = nullptr;
int32_t g_initResult = 0, g_initError = 0, g_result = 0, g_error = 0, g_clientKind = -1;
// What each driver answers to a status notification. The four values match the mask "& 3" used on
// the index below.
int32_t g_statusResult[VARN_TAR_DRIVERS] = {0, 0, 0, 0};
int g_statusCalls = 0, g_finalized = 0;
bool g_throw = false;
unsigned char g_last[256];
int32_t g_lastKind = 0, g_lastTimeout = 0;
uint64_t g_lastTranID = 0;
}  // namespace

extern "C" {

VARN_EXPORT int32_t VARN_CALL tarInitialize(int32_t, int32_t clientKind, VarnTarCallback callback, int32_t* err) {
    g_callback = callback;
    g_clientKind = clientKind;
    *err = g_initError;
    return g_initResult;
}

VARN_EXPORT int32_t VARN_CALL tarProcessMessage(uint32_t low, uint32_t high, int32_t kind, void* record,
                                                int32_t timeout, int32_t* err) {
    // The flag is cleared before throwing, so just one call fails and the next is answered
    // normally. The bridge turns this one into result 3 with error 3.
    if (g_throw) {
        g_throw = false;
        throw std::runtime_error("stand-in failure");
    }
    uint32_t size;
    std::memcpy(&size, record, 4);
    // Keeps as many bytes as the record's own size field claims, at most 256. Status notifications
    // are kept as well, so stand_last shows whichever record came last.
    std::memcpy(g_last, record, size < sizeof g_last ? size : sizeof g_last);
    g_lastKind = kind;
    g_lastTimeout = timeout;
    g_lastTranID = VARN_TAR_TRANID(low, high);
    if (kind == VARN_TAR_KIND_STATUS) {
        ++g_statusCalls;
        *err = 0;
        // The high half of the ID carries the driver number. Status answers come from
        // g_statusResult with error 0, apart from the g_result and g_error used for requests.
        return g_statusResult[high & 3];
    }
    *err = g_error;
    return g_result;
}

VARN_EXPORT int32_t VARN_CALL tarWaitMessageByTranID(uint32_t, uint32_t, void*, int32_t, int32_t* err) {
    *err = 0;
    return 1;
}

VARN_EXPORT int32_t VARN_CALL tarFinalize(int32_t* err) {
    ++g_finalized;
    *err = 0;
    return 0;
}

// Gives each driver a different Written, 102 for driver 2, so a mix-up of drivers shows. Above
// driver 3 it answers 1 with error 0x23 but fills the record all the same; the bridge must go by
// the result and not copy the counts.
VARN_EXPORT int32_t VARN_CALL tarGetDriverStatistic(int32_t driver, void* record, int32_t* err) {
    VarnTarDriverStatistic s{};
    s.Size = sizeof s;
    s.Written = 100 + driver;
    s.Pending = 7;
    std::memcpy(record, &s, sizeof s);
    *err = driver > 3 ? 0x23 : 0;
    return driver > 3 ? 1 : 0;
}

#ifndef OMIT_ERROR_STR
// Left out when OMIT_ERROR_STR is defined; TariffInit then unloads the library and reports
// 0x2000016, mapped to 0xF2000016.
VARN_EXPORT int32_t VARN_CALL tarGetErrorStr(int32_t, char* buffer, int32_t size) {
    if (size > 0) buffer[0] = 0;
    return 0;
}
#endif

// ---- The test's controls ----
VARN_EXPORT void stand_set(int32_t initResult, int32_t initError, int32_t result, int32_t error) {
    g_initResult = initResult;
    g_initError = initError;
    g_result = result;
    g_error = error;
}
VARN_EXPORT void stand_set_status(int32_t driver, int32_t result) { g_statusResult[driver & 3] = result; }
VARN_EXPORT void stand_throw_next() { g_throw = true; }
VARN_EXPORT int stand_status_calls() { return g_statusCalls; }
VARN_EXPORT int stand_finalized() { return g_finalized; }
VARN_EXPORT int32_t stand_client_kind() { return g_clientKind; }
VARN_EXPORT const unsigned char* stand_last(int32_t* kind, int32_t* timeout, uint64_t* tranID) {
    *kind = g_lastKind;
    *timeout = g_lastTimeout;
    *tranID = g_lastTranID;
    return g_last;
}
// Answers 2 when no callback was given, which cannot be confused with the 0 or 1 of the bridge's
// own callback.
VARN_EXPORT unsigned char stand_callback(int32_t kind, void* record) {
    return g_callback ? g_callback(0, 0, kind, record, 0, 0, 0) : 2;
}
}
