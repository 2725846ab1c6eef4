// Files and folders: the few operations the service needs, with the system's error text on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// <windows.h> renames ReplaceFile to the system's ReplaceFileA; a file that has included it means ours.
#undef ReplaceFile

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
// Copies the file over any file of the target's name; the system's error when it cannot. (MinGW's
// std::filesystem::copy_file takes every existing target for the source itself, its files having no
// inode numbers, and refuses to copy.)
std::error_code CopyFileOver(const std::string& from, const std::string& to);

// The longest name one folder entry may have, in bytes (the same on the file systems of both
// platforms).
inline constexpr size_t kMaxFileNameLength = 255;

// A plain file name: not empty, not "." or "..", no folder separator of either kind, no drive
// and no zero byte. Anything else could reach outside the folder it is meant for.
inline bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Whether a file name ends with the suffix (".dll", ".vcs") as the system compares names: without
// regard to letter case on Windows, exactly elsewhere.
bool FileNameEndsWith(std::string_view name, std::string_view suffix);

// A file opened for appending: the log writers open it for one batch of lines and close it again,
// so that other programs may read, move or delete it between two batches.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file when missing and keeps its content; closes the file open before.
    bool Open(const std::string& path);
    bool IsOpen() const { return handle_ >= 0; }
    // Appends bytes with one write call; false when not all of them were written.
    bool Append(std::string_view bytes);
    void Close();

private:
    int handle_ = -1;
};

// The system's text for an error number, and for the last error of this thread.
std::string SystemErrorText(int error);
std::string LastSystemErrorText();

}  // namespace varn::platform
