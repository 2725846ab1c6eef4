// The running program's own path and folder.
#pragma once

#include <string>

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
// Folder part of path including its trailing separator ("" when there is none).
std::string FolderOf(const std::string& path);
// File name part of path (everything after the last separator).
std::string FileNameOf(const std::string& path);

}  // namespace varn::platform
