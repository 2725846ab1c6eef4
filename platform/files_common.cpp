/*
 * Holds the file helpers whose callers see one body on both platforms.
 */
#include "platform/cp1251.h"
#include "platform/files.h"

namespace varn::platform {

bool FileNameEndsWith(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
#ifdef _WIN32
    return cp1251::EqualsNoCase(tail, suffix);
#else
    return tail == suffix;
#endif
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
    AppendFile file;
    // The file is closed by the destructor on return, whether or not the append succeeded.
    return file.Open(path) && file.Append(bytes);
}

}  // namespace varn::platform
