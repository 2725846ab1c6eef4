// Texts of the server link: the comma-separated lists of the registration and the name=value
// items they and the session requests carry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/date_time.h"

namespace varn {

// Items joined by commas. An item holding a blank, a control character, a comma or a double quote
// is enclosed in double quotes with inner quotes doubled; a list of one empty item is "".
std::string CommaList(const std::vector<std::string>& items);

// name=value items; those with an empty value are left out.
std::vector<std::string> NameValueItems(const std::vector<std::pair<std::string, std::string>>& pairs);

// The registration text: new format with the version text and the local time of the attempt, or
// the old format's four plain items.
std::string RegistrationText(bool oldFormat, std::string_view versionText, const platform::DateTime& now);

}  // namespace varn
