// Files and folders: the few operations the service needs, with the system's error text on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varn::platform {

bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// Creates the folder and every missing folder above it; true when it exists afterwards.
bool CreateFolders(const std::string& folder);
// The whole content, or nothing when the file cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Replaces the file's content through a temporary file beside it, so a reader never sees half of it.
bool ReplaceFile(const std::string& path, std::string_view content);
// Appends bytes with one write call, creating the file when missing; no handle stays open.
bool AppendToFile(const std::string& path, std::string_view bytes);
bool RemoveFile(const std::string& path);

// The system's text for an error number, and for the last error of this thread.
std::string SystemErrorText(int error);
std::string LastSystemErrorText();

}  // namespace varn::platform
