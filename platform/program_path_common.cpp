/*
 * Splits paths at their last separator and applies that to ProgramPath, which is asked anew on
 * each call.
 */
#include "platform/program_path.h"

namespace varn::platform {

std::string ProgramFolder() { return FolderOf(ProgramPath()); }
std::string ProgramFileName() { return FileNameOf(ProgramPath()); }

std::string FolderOf(const std::string& path) {
    auto p = path.find_last_of(kPathSeparators);
    // Keeps the separator, so "/opt/app/run" gives "/opt/app/".
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string FileNameOf(const std::string& path) {
    auto p = path.find_last_of(kPathSeparators);
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace varn::platform
