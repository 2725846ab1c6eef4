#include "platform/named_event.h"

namespace varn::platform {

// One name on both systems, whatever session prefix or separators the caller wrote; a POSIX
// semaphore's name begins with a slash, a Windows kernel object's does not.
std::string NamedEvent::SystemName(std::string_view name) {
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
#ifdef _WIN32
    std::string out;
#else
    std::string out = "/";
#endif
    for (char c : name) out.push_back(c == '/' || c == '\\' ? '_' : c);
    return out;
}

}  // namespace varn::platform
