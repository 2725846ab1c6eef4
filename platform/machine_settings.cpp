/*
 * Reads machine settings from profile files, treating a file's presence as the key's.
 */
#include "platform/machine_settings.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/program_path.h"

namespace varn::platform {

std::string MachineSettingsFolder() {
    const char* dir = std::getenv("VARN_MACHINE_SETTINGS_DIR");
    // An unset and an empty variable both select the default, so back() below has a character to
    // look at.
    std::string folder = dir && *dir ? dir : "/etc/varn";
    if (folder.back() != kPathSeparator) folder += kPathSeparator;
    return folder;
}

std::string MachineSettingsFile(std::string_view name) { return MachineSettingsFolder() + std::string(name); }

MachineSettingResult ReadMachineSetting(const std::string& location, std::string_view value, std::string& out) {
    out.clear();
    if (!FileExists(location)) return MachineSettingResult::NoKey;
    // The empty default makes a missing value and an empty one alike: both end as NoValue.
    out = ReadProfileString(location, "Common", value, "");
    return out.empty() ? MachineSettingResult::NoValue : MachineSettingResult::Read;
}

}  // namespace varn::platform
