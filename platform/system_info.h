// What the program runs on and which version it is.
#pragma once

#include <string>

namespace varn::platform {

// The operating system's name as it reports it ("Linux"; "Windows_NT" for the Windows NT family).
std::string OperatingSystemName();

// The system family this build runs on: its name as OperatingSystemName gives it, and as the
// refusal to run elsewhere calls it.
#ifdef _WIN32
inline constexpr const char* kRequiredSystemName = "Windows_NT";
inline constexpr const char* kRequiredSystemTitle = "Windows NT";
#else
inline constexpr const char* kRequiredSystemName = "Linux";
inline constexpr const char* kRequiredSystemTitle = "Linux";
#endif

struct ProgramVersion {
    int major, minor, release, build;
};
// The version compiled into the program.
ProgramVersion ProgramVersionNumbers();
// The four numbers joined by points, e.g. "2.15.101.0".
std::string ProgramVersionText();

}  // namespace varn::platform
