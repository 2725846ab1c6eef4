/*
 * Carries out the file operations with POSIX calls and reports failure through return values.
 * Folder creation leans on the same stat test that callers use, and replacement feeds WriteAll
 * into a temporary file before renaming it. AppendFile keeps one descriptor between Open and
 * Close, with -1 meaning closed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varn::platform {

namespace {

// One write may take just part of the bytes, so the loop drops what was taken and offers the rest:
// of 10000 bytes with 4096 taken, 5904 remain. Empty input succeeds without a write.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolders(const std::string& folder) {
    if (folder.empty()) return false;
    if (FolderExists(folder)) return true;
    std::string part;
    part.reserve(folder.size());
    for (size_t i = 0; i < folder.size(); ++i) {
        part.push_back(folder[i]);
        // Each prefix ending in a slash is made, then the whole path: "/a/b" tries "/a/" and
        // "/a/b", while the root alone is skipped.
        if ((folder[i] == '/' || i + 1 == folder.size()) && part != "/") {
            if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return false;
        }
    }
    // EEXIST is also reported when a plain file has the name, so the result rests on this test.
    return FolderExists(folder);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

bool ReplaceFile(const std::string& path, std::string_view content) {
    // Process id and counter keep temporary names apart between processes and between threads of
    // one process: "x.ini" may become "x.ini.~812_0", then "x.ini.~812_1".
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".~" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, content);
    // The close comes first in the expression so that it runs even after a failed write; its own
    // error also prevents the rename.
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool AppendFile::Open(const std::string& path) {
    Close();
    handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    return handle_ >= 0;
}

bool AppendFile::Append(std::string_view bytes) {
    if (handle_ < 0) return false;
    ssize_t n;
    do {
        n = write(handle_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    // A short write counts as failure and the rest is not sent, though the part written stays in
    // the file.
    return n == static_cast<ssize_t>(bytes.size());
}

void AppendFile::Close() {
    if (handle_ >= 0) close(handle_);
    // The reset lets Close run again, as it does from Open and the destructor, without closing a
    // descriptor number since reused.
    handle_ = -1;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::error_code CopyFileOver(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec;
}

std::string SystemErrorText(int error) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    // The result is a std::string, so the text is copied before buf goes out of scope.
    return text ? text : "Unknown error " + std::to_string(error);
}

std::string LastSystemErrorText() { return SystemErrorText(errno); }

}  // namespace varn::platform
