#include "platform/program_path.h"

#include <unistd.h>

#include <climits>

namespace varn::platform {

std::string ProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() { return FolderOf(ProgramPath()); }
std::string ProgramFileName() { return FileNameOf(ProgramPath()); }

std::string FolderOf(const std::string& path) {
    auto p = path.rfind(kPathSeparator);
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string FileNameOf(const std::string& path) {
    auto p = path.rfind(kPathSeparator);
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace varn::platform
