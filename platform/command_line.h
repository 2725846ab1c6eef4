// The program's command line, kept once at start so every part can read its arguments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varn::platform {

// Called by the program entry before anything else (tests call it to stand in for a command line).
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> args);
// Argument n (0 is the program as started); empty when absent.
std::string CommandLineArgument(size_t n);
size_t CommandLineCount();

}  // namespace varn::platform
