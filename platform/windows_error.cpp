/*
 * Turns a Windows error code into one line of text through FormatMessage.
 */
#include "platform/windows_error.h"

#include <windows.h>

namespace varn::platform {

std::string WindowsErrorText(unsigned long code) {
    char buffer[1024];
    // IGNORE_INSERTS leaves placeholders such as %1 as they stand, since no arguments are passed.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             sizeof buffer, nullptr);
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ')) --n;
    if (n == 0) return "error " + std::to_string(code);
    return std::string(buffer, n);
}

}  // namespace varn::platform
