// A scratch folder of this fuzzing process, removed when it ends: runs of the same target side by
// side (other checkouts, -fork or -jobs) never share one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace varn::fuzzing {

// The folder, with its trailing separator; made on the first call.
inline const std::string& ScratchFolder(const char* name) {
    static const std::string folder = [name] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        static std::string removed = pattern;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(removed, ec);
        });
        return pattern + "/";
    }();
    return folder;
}

}  // namespace varn::fuzzing
