// What the program's console is: whether it shows UTF-8 and whether the output goes to it.
#pragma once

namespace varn::platform {

// The console shows UTF-8 (the locale's character set, or on Windows the console's code page).
// Read after the program has taken the locale of its environment.
bool TerminalIsUtf8();
// Standard output is a terminal, not a file or a pipe.
bool StandardOutputIsTerminal();

}  // namespace varn::platform
