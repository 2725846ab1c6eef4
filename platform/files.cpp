#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace varn::platform {

namespace {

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
        if ((folder[i] == '/' || i + 1 == folder.size()) && part != "/") {
            if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return false;
        }
    }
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
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".~" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, content);
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
    AppendFile file;
    return file.Open(path) && file.Append(bytes);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(other.handle_), device_(other.device_), inode_(other.inode_) {
    other.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        device_ = other.device_;
        inode_ = other.inode_;
        other.handle_ = -1;
    }
    return *this;
}

bool AppendFile::Open(const std::string& path) {
    Close();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    handle_ = fd;
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool AppendFile::Append(std::string_view bytes) {
    if (handle_ < 0) return false;
    ssize_t n;
    do {
        n = write(handle_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

bool AppendFile::IsAtPath(const std::string& path) const {
    if (handle_ < 0) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
           static_cast<uint64_t>(st.st_ino) == inode_;
}

void AppendFile::Close() {
    if (handle_ >= 0) close(handle_);
    handle_ = -1;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::string SystemErrorText(int error) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return text ? text : "Unknown error " + std::to_string(error);
}

std::string LastSystemErrorText() { return SystemErrorText(errno); }

}  // namespace varn::platform
