// Library file names in the tests' texts: written with ".so", they name ".dll" files on Windows, so
// that one table of cases serves both systems.
#pragma once

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynamic_library.h"
#ifdef _WIN32
#include "platform/windows_error.h"
#endif

namespace varn::testing {

// The text with every ".so" that ends a name (".SO" too, which becomes ".DLL") written with this
// system's library suffix.
inline std::string Lib(std::string text) {
    const std::string suffix = platform::kLibrarySuffix;
    if (suffix == ".so") return text;
    for (size_t at = 0; (at = text.find('.', at)) != std::string::npos;) {
        const bool lower = text.compare(at, 3, ".so") == 0, upper = text.compare(at, 3, ".SO") == 0;
        const bool ends = at + 3 >= text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 3]));
        if ((lower || upper) && ends) {
            std::string with = suffix;
            if (upper)
                for (char& c : with) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            text.replace(at, 3, with);
            at += with.size();
        } else {
            ++at;
        }
    }
    return text;
}

inline std::vector<std::string> Lib(std::vector<std::string> texts) {
    for (std::string& text : texts) text = Lib(std::move(text));
    return texts;
}

// Why the export check refuses a file that does not exist, one that is no library, and (Windows)
// a library whose imports cannot be resolved because a DLL it needs is not to be found.
#ifdef _WIN32
inline std::string MissingFileReason() { return platform::WindowsErrorText(2); }            // ERROR_FILE_NOT_FOUND
inline std::string MissingDependencyReason() { return platform::WindowsErrorText(126); }    // ERROR_MOD_NOT_FOUND
inline const std::string kNotALibraryReason = "not a PE file (no MZ header)";
#else
inline std::string MissingFileReason() { return "No such file or directory"; }
inline const std::string kNotALibraryReason = "not an ELF file";
#endif

}  // namespace varn::testing
