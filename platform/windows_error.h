// The system's text for a Windows error code (Windows only).
#pragma once

#include <string>

namespace varn::platform {

// FormatMessage's text for the code, without its line end; "error N" when the system has none.
std::string WindowsErrorText(unsigned long code);

}  // namespace varn::platform
