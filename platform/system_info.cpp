/*
 * Answers from uname and from the version macros compiled in.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

namespace varn::platform {

std::string OperatingSystemName() {
    utsname u{};
    // A failed uname gives an empty name.
    if (uname(&u) != 0) return {};
    return u.sysname;
}

ProgramVersion ProgramVersionNumbers() {
    return {VARN_VERSION_MAJOR, VARN_VERSION_MINOR, VARN_VERSION_PATCH, VARN_VERSION_TWEAK};
}

std::string ProgramVersionText() {
    ProgramVersion v = ProgramVersionNumbers();
    // Built from the same struct, so the text and the numbers agree.
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.release) + "." +
           std::to_string(v.build);
}

}  // namespace varn::platform
