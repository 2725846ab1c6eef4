// Reading the engine's message records and building command records. A message record is only
// trusted as far as its own size field says, and only after that field has been checked against
// the layout we want; the fields are then copied out into a zeroed local copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "scenario_library.h"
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

using sample::NewRecord;
using sample::PutText;

// The variable text of a redirect record that carries one variable, InCall.Redirector.About, in
// the service's container form: the five sections by name, each the hexadecimal of its entries'
// comma list, an entry with a blank, a control character, a comma or a quote in double quotes.
inline std::string RedirectAboutText(std::string_view about) {
    std::string entry = "Redirector.About=" + std::string(about);
    bool quote = false;
    for (unsigned char c : entry) quote = quote || c <= ' ' || c == ',' || c == '"' || c == 0x7F;
    if (quote) {
        std::string quoted = "\"";
        for (char c : entry) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        entry = quoted + "\"";
    }
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : entry) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return "System=,InCall=" + hex + ",OutCall=,User=,Tar=";
}

}  // namespace ivr
