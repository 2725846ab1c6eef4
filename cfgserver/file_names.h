// Names that configuration clients send for files beside the program or in the scenarios folder.
#pragma once

#include <string_view>

namespace varn {

// A plain file name: not empty, not "." or "..", no folder separator of either kind, no drive
// and no zero byte. Anything else could reach outside the folder it is meant for.
inline bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace varn
