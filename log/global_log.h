// The program-wide logger and the free functions that write through it.
#pragma once

#include <string_view>

namespace varn {

// Creates the program-wide logger (hourly files beside the program, optional log-server library).
// Does nothing when it exists already.
void CreateGlobalLog();
void FreeGlobalLog();

// Each returns false and does nothing when there is no program-wide logger; otherwise true.
bool LogWrite(std::string_view text);
bool LogWriteRaw(std::string_view text);
// Prefix "BLK" for hardware traces, "HRD_EXCEPT" for hardware protocol exceptions.
bool LogWritePrefixed(std::string_view text, std::string_view prefix);

}  // namespace varn
