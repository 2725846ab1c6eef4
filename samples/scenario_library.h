// What every sample scenario library does the same way at its exports and with command records,
// on the SDK headers alone: names compared as the engine gives them, the scenario list, the
// defaults text and the performance record, and command records zeroed with their size set.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "varn_sdk.h"

namespace sample {

// Scenario names compare without regard to the case of the Latin letters.
inline bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Why a session could not be opened, through autoOpenSession's ErrorCode.
enum OpenError : int32_t {
    kUnknownScenario = 1,   // no scenario of that name in this library
    kNoSysCall = 2,         // the system call entry is missing
    kWrongSessionKind = 3,  // a scenario for an incoming call opened without one, or the other way round
    kMissingParam = 4,      // a parameter the scenario cannot do without is missing
    kSessionExists = 5,     // the session identifier is already open here
    kInternal = 6,          // out of memory, or another failure inside the library
};

// A session opened: its handle is its identifier, and no error.
inline int32_t Opened(int32_t* handle, int32_t sessionId, int32_t* errorCode) {
    if (handle) *handle = sessionId;
    if (errorCode) *errorCode = 0;
    return 0;
}

// A failed export: the code into the caller's error variable, result 1.
inline int32_t Fail(int32_t* errorCode, int32_t code) {
    if (errorCode) *errorCode = code;
    return 1;
}

// Copies text into a fixed zero-terminated field, cut to the field's room.
template <size_t N>
void PutText(char (&field)[N], std::string_view text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A zeroed command record of type T with its size field set.
template <typename T>
T NewRecord() {
    T rec;
    std::memset(&rec, 0, sizeof(T));
    rec.Length = sizeof(T);
    return rec;
}

// autoEnumScenarios: without records the number of names; with them as many names as there are
// records of the size we know, result 1 when one of those asked for was not such a record.
inline int32_t EnumScenarios(std::span<const std::string_view> names, VarnScenarioNameRec* records,
                             int32_t* count, int32_t* extra) {
    if (extra) *extra = 0;
    if (!count) return 1;
    const int32_t total = static_cast<int32_t>(names.size());
    if (!records) {
        *count = total;
        return 0;
    }
    const int32_t n = *count < total ? *count : total;
    int32_t filled = 0;
    for (; filled < n; ++filled) {
        if (records[filled].Size < VARN_SCENARIO_NAME_REC_SIZE) break;  // not the record we know
        PutText(records[filled].Name, names[filled]);
    }
    *count = filled;
    return filled == n ? 0 : 1;
}

// autoGetScenarioDefaults: the text (empty for a scenario not `known`), cut to the buffer and
// zero-terminated, its length in *size. Result 1 without a buffer or for an unknown scenario.
inline int32_t CopyDefaults(bool known, std::string_view text, char* buffer, int32_t* size, int32_t* extra) {
    if (extra) *extra = 0;
    if (!buffer || !size || *size <= 0) {
        if (size) *size = 0;
        return 1;
    }
    const size_t room = static_cast<size_t>(*size) - 1;
    const size_t n = text.size() < room ? text.size() : room;
    if (n) std::memcpy(buffer, text.data(), n);  // an unknown scenario's empty text has no bytes at all
    buffer[n] = '\0';
    *size = static_cast<int32_t>(n);
    return known ? 0 : 1;
}

// autoGetPerformanceInfo: our record is its size, then the number of open sessions.
inline int32_t PutPerformanceInfo(void* info, uint32_t sessions, int32_t* errorCode) {
    if (errorCode) *errorCode = 0;
    if (!info) return 1;
    uint32_t size = 0;
    std::memcpy(&size, info, sizeof size);
    if (size < 8) return Fail(errorCode, VARN_ERR_RECORD);
    std::memcpy(static_cast<char*>(info) + 4, &sessions, sizeof sessions);
    return 0;
}

}  // namespace sample
