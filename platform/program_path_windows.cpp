#include "platform/program_path.h"

#include <windows.h>

namespace varn::platform {

std::string ProgramPath() {
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return buf.substr(0, n);
        buf.resize(buf.size() * 2);  // cut short: try again with room for a longer path
    }
}

}  // namespace varn::platform
