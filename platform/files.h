// Files and folders: the few operations the service needs, with the system's error text on failure.
#pragma once

#include <cstdint>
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

// A plain file name: not empty, not "." or "..", no folder separator of either kind, no drive
// and no zero byte. Anything else could reach outside the folder it is meant for.
inline bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// A file opened for appending and kept open. Other programs may still read, move, delete or
// replace it meanwhile; IsAtPath tells whether a path still names this very file.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file when missing and keeps its content; closes the file open before.
    bool Open(const std::string& path);
    bool IsOpen() const { return handle_ >= 0; }
    // Appends bytes with one write call; false when not all of them were written.
    bool Append(std::string_view bytes);
    // One look at the path: true when it names the open file, false when the file was moved,
    // deleted or replaced (or none is open).
    bool IsAtPath(const std::string& path) const;
    void Close();

private:
    int handle_ = -1;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

// The system's text for an error number, and for the last error of this thread.
std::string SystemErrorText(int error);
std::string LastSystemErrorText();

}  // namespace varn::platform
