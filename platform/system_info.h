// What the program runs on and which version it is.
#pragma once

#include <string>

namespace varn::platform {

// The operating system's name as it reports it ("Linux" here).
std::string OperatingSystemName();

struct ProgramVersion {
    int major, minor, release, build;
};
// The version compiled into the program.
ProgramVersion ProgramVersionNumbers();
// The four numbers joined by points, e.g. "2.15.101.0".
std::string ProgramVersionText();

}  // namespace varn::platform
