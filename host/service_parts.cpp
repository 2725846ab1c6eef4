#include "host/service_parts.h"

#include <mutex>

#include "cfgserver/config_startup.h"
#include "engine/engine_parts.h"

namespace varn {

void RegisterServiceParts() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterEngineParts();
        StartConfigProtocol();
    });
}

}  // namespace varn
