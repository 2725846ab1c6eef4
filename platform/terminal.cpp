/*
 * Asks the C library about the locale's character set and the standard output.
 */
#include "platform/terminal.h"

#include <langinfo.h>
#include <unistd.h>

#include <cstring>

namespace varn::platform {

bool TerminalIsUtf8() {
    const char* codeset = nl_langinfo(CODESET);
    // Both spellings are matched exactly, case included.
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace varn::platform
