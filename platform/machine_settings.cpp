#include "platform/machine_settings.h"

#include <cstdlib>

#include "platform/program_path.h"

namespace varn::platform {

std::string MachineSettingsFolder() {
    const char* dir = std::getenv("VARN_MACHINE_SETTINGS_DIR");
    std::string folder = dir && *dir ? dir : "/etc/varn";
    if (folder.back() != kPathSeparator) folder += kPathSeparator;
    return folder;
}

std::string MachineSettingsFile(std::string_view name) { return MachineSettingsFolder() + std::string(name); }

}  // namespace varn::platform
