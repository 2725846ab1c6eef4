// Text helpers of the engine's message tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/date_time.h"

namespace varn {

// "ddmmyyhhnnsszzz-XXXX": the local date and time to the millisecond, then a random number
// 0-65535 as four upper-case hex digits.
std::string NewUniqueToken();
std::string NewUniqueToken(const platform::DateTime& Time, uint16_t Random);

// The items of a block of zero-separated strings; an item also ends at the block's end, and a
// block ending with a zero byte adds nothing after it.
void SplitZeroSeparated(std::vector<std::string>& List, const void* Block, size_t Length);

}  // namespace varn
