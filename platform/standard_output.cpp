/*
 * Sends bytes to stdout and flushes after each call.
 */
#include "platform/standard_output.h"

#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace varn::platform {

void WriteStandardOutput(std::string_view bytes) {
#ifdef _WIN32
    // Static, so the mode is switched once, ahead of the first write.
    static const int binary = _setmode(_fileno(stdout), _O_BINARY);
    (void)binary;
#endif
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace varn::platform
