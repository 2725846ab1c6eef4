// The comma list text of the administration protocol and of variable sections: items separated by
// commas, quoted where they hold a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varn {

// Reads a list text: items separated by commas, blanks and control characters; double-quoted
// items may hold them, a doubled quote standing for one.
std::vector<std::string> ReadListText(std::string_view Text);
// Joins items by ",", quoting those that hold a blank, a control character, a comma or a quote.
std::string WriteListText(const std::vector<std::string>& Items);

}  // namespace varn
