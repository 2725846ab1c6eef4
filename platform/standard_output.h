// The program's console output, byte for byte.
#pragma once

#include <string_view>

namespace varn::platform {

// Writes the bytes to standard output as they are and flushes them: line ends are the caller's
// ("\r\n" stays "\r\n"; the Windows runtime's text mode would make it "\r\r\n").
void WriteStandardOutput(std::string_view bytes);

}  // namespace varn::platform
