/*
 * Reads Linux's /proc/self/exe link; readlink adds no terminator, so its count sets the length.
 * Failure gives an empty string.
 */
#include "platform/program_path.h"

#include <unistd.h>

#include <climits>

namespace varn::platform {

std::string ProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace varn::platform
