// Reading the engine's message records and building command records. A message record is only
// trusted as far as its own size field says, and only after that field has been checked against
// the layout we want; the fields are then copied out into a zeroed local copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "varn_sdk.h"

namespace ivr {

// Copies the record at `address` into `out` when it is present and its size field covers the
// whole layout of T. Bytes beyond sizeof(T) are never read; texts are re-terminated by the caller.
template <typename T>
bool ReadRecord(intptr_t address, T& out) {
    std::memset(&out, 0, sizeof(T));
    if (address == 0) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(address);
    uint32_t size = 0;
    std::memcpy(&size, bytes, sizeof(size));
    if (size < sizeof(T)) return false;
    std::memcpy(&out, bytes, sizeof(T));
    return true;
}

// A zeroed command record of type T with its size field set.
template <typename T>
T NewRecord() {
    T rec;
    std::memset(&rec, 0, sizeof(T));
    rec.Length = sizeof(T);
    return rec;
}

// Copies text into a fixed zero-terminated field, cut to the field's room.
template <size_t N>
void PutText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace ivr
