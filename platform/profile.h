// Profile (INI) files with the semantics of the Windows profile functions: section and key names
// compare without regard to letter case (CP1251), a missing file or key gives the default, and
// writing creates the file, the section and the key as needed. Files are written with CR LF.
// Every operation reads the file anew; operations of one process on profile files are serialised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

// The value of Key in Section: blanks around it removed, and one pair of matching quotes around
// the whole value removed. Default when the file, the section or the key is missing.
std::string ReadProfileString(const std::string& file, std::string_view section, std::string_view key,
                              std::string_view defaultValue);

// The value read as a decimal integer (optional sign; hexadecimal with "$" or "0x"), within 32 bits.
// Default when missing, empty, non-numeric or out of range.
int32_t ReadProfileInt(const std::string& file, std::string_view section, std::string_view key,
                       int32_t defaultValue);

// A boolean stored as an integer: non-zero is true.
bool ReadProfileBool(const std::string& file, std::string_view section, std::string_view key,
                     bool defaultValue);

// Writes Key=Value into Section, replacing the key's value in place or adding the key at the end
// of the section (the section at the end of the file). A line break inside a name or the value
// would split the line, so it is written as a blank.
bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value);
bool WriteProfileInt(const std::string& file, std::string_view section, std::string_view key, int64_t value);

// Every line of Section in file order ("key=value" as written, blanks at both ends removed;
// blank lines and ";" comments left out). Empty when the file or the section is missing.
std::vector<std::string> ReadProfileSection(const std::string& file, std::string_view section);

// Names of all sections, or of all keys of Section, in file order.
std::vector<std::string> ReadProfileSectionNames(const std::string& file);
std::vector<std::string> ReadProfileKeys(const std::string& file, std::string_view section);

// Removes Section with all its lines; true when the file holds no such section afterwards.
bool EraseProfileSection(const std::string& file, std::string_view section);
// Removes Key from Section; true when the file holds no such key afterwards.
bool DeleteProfileKey(const std::string& file, std::string_view section, std::string_view key);

// Parses an integer the way the profile functions do; false leaves out untouched.
bool ParseProfileInt(std::string_view text, int32_t& out);

}  // namespace varn::platform
