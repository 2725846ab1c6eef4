/*
 * Implements the same file operations on the Windows API, with the C runtime's descriptors for
 * AppendFile. Existence tests read the attributes, and CreateFolders uses them to decide whether a
 * failed creation matters. ReplaceFile writes, closes and moves a temporary file in that order.
 */
#include "platform/files.h"

#include <windows.h>
#undef ReplaceFile  // ours, not the system's ReplaceFileA

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/windows_error.h"

namespace varn::platform {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

}  // namespace

bool FileExists(const std::string& path) {
    const DWORD a = Attributes(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled
    // out before the bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::string& path) {
    const DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateFolders(const std::string& folder) {
    if (folder.empty()) return false;
    if (FolderExists(folder)) return true;
    // Parents come before children: "C:\a\b" skips "C:\", then makes "C:\a\" and "C:\a\b".
    for (size_t i = 0; i < folder.size(); ++i) {
        if (!IsSeparator(folder[i]) && i + 1 != folder.size()) continue;
        const std::string part = folder.substr(0, i + 1);
        // A drive ("C:\"), the root or a share's name is there or not; it is never made.
        if (part.size() <= 3 && (part.size() < 2 || part[1] == ':' || IsSeparator(part[0]))) continue;
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            // Creation can fail for another reason, such as denied access, on a folder that is
            // already there; that does not stop the walk.
            if (!FolderExists(part)) return false;
        }
    }
    return FolderExists(folder);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    // Sharing all three kinds of access lets other programs write, rename or delete the file
    // during the read.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            CloseHandle(h);
            return std::nullopt;
        }
        // A successful read of zero bytes marks the end of the file.
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

bool ReplaceFile(const std::string& path, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    const std::string tmp = path + ".~" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    while (ok && !content.empty()) {
        DWORD n = 0;
        // Requiring progress keeps a write that succeeds with zero bytes from looping forever.
        ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n > 0;
        content.remove_prefix(n);
    }
    // The handle shares nothing, so it must be closed before the file can be moved or deleted. The
    // close runs even after a failed write.
    ok = CloseHandle(h) && ok;
    if (ok) ok = MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) DeleteFileA(tmp.c_str());
    return ok;
}

bool AppendFile::Open(const std::string& path) {
    Close();
    // Shared for reading and writing, so that a viewer may keep the log open.
    handle_ = _sopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                     _S_IREAD | _S_IWRITE);
    return handle_ >= 0;
}

bool AppendFile::Append(std::string_view bytes) {
    if (handle_ < 0) return false;
    // A failed _write returns -1, which differs from the size just as a short count does.
    return _write(handle_, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
}

void AppendFile::Close() {
    if (handle_ >= 0) _close(handle_);
    handle_ = -1;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

std::error_code CopyFileOver(const std::string& from, const std::string& to) {
    // FALSE means an existing target is no reason to fail.
    if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return {};
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::string SystemErrorText(int error) { return WindowsErrorText(static_cast<uint32_t>(error)); }

std::string LastSystemErrorText() { return WindowsErrorText(GetLastError()); }

}  // namespace varn::platform
