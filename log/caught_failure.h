// The words for a failure caught with catch (...), so that none is dropped without a line saying
// what failed.
#pragma once

#include <string_view>

namespace varn {

// Inside a catch block: logs "[Debug] " + what + ": EXCEPTION: " + the message of the failure
// being handled, once, through ServiceLog. Never throws.
void LogCaughtFailure(std::string_view what) noexcept;

}  // namespace varn
