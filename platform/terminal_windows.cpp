/*
 * Answers from the console's output code page and the C runtime's stdout descriptor.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <cstdio>
#include <io.h>

namespace varn::platform {

bool TerminalIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace varn::platform
