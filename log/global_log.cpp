// Placeholder until the file loggers land: no program-wide logger exists yet.
#include "log/global_log.h"

namespace varn {

void CreateGlobalLog() {}
void FreeGlobalLog() {}
bool LogWrite(std::string_view) { return false; }
bool LogWriteRaw(std::string_view) { return false; }
bool LogWritePrefixed(std::string_view, std::string_view) { return false; }

}  // namespace varn
