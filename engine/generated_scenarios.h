// The texts of message-service events (mail, fax, SMS and similar messages of the server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

// The type byte less 128: "MAIL", "FAX", "SMS", "ICQ"; any other value "HTTP".
std::string_view MessageTypeName(uint8_t Type);
// Every Name=Value property as Prefix.Msg.Name=Value, then Prefix.Msg.Type=<type name>, as one
// comma list text.
std::string MessagePropertiesText(std::string_view Prefix, uint8_t Type, const std::vector<std::string>& Properties);

}  // namespace varn
