// The running program's own path and folder.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace varn::platform {

// Full path of the running executable.
std::string ProgramPath();
// Folder of the executable with its trailing separator: where the settings file, Logs/,
// Scenarios/ and the libraries we load live.
std::string ProgramFolder();
// File name of the executable, without folder.
std::string ProgramFileName();

// Path separator of this platform.
// The separators the system takes in a path it is given (Windows takes '/' as well).
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kPathSeparators = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparators = "/";
#endif
// Whether the path begins at a root ("/x"; on Windows also "C:\x", "\\server\x" and "\x"), not
// in whatever folder it is taken in.
inline bool IsFullPath(std::string_view path) {
#ifdef _WIN32
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        std::string_view(kPathSeparators).find(path[2]) != std::string_view::npos)
        return true;
#endif
    return !path.empty() && std::string_view(kPathSeparators).find(path.front()) != std::string_view::npos;
}
// Folder part of path including its trailing separator ("" when there is none).
std::string FolderOf(const std::string& path);
// File name part of path (everything after the last separator).
std::string FileNameOf(const std::string& path);

}  // namespace varn::platform
