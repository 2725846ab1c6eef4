// Reads which names a shared library exports from its dynamic symbol table, without loading the
// library or running any of its code.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

// The defined global and weak symbols of the library's dynamic symbol table. False, with a reason,
// when the file cannot be read or is not a shared library of this machine's kind.
bool ReadLibraryExports(const std::string& path, std::vector<std::string>& names, std::string* error = nullptr);

// True when the file is such a library and exports every name; missing receives the absent names.
bool LibraryHasExports(const std::string& path, std::initializer_list<std::string_view> required,
                       std::vector<std::string>* missing = nullptr, std::string* error = nullptr);
bool LibraryHasExports(const std::string& path, const std::vector<std::string>& required,
                       std::vector<std::string>* missing = nullptr, std::string* error = nullptr);

// The same over a file image in memory (for checking an upload before it is written).
bool ReadLibraryExportsFromImage(std::string_view image, std::vector<std::string>& names,
                                 std::string* error = nullptr);

}  // namespace varn::platform
