// Machine-wide settings. On Windows the registry (HKEY_LOCAL_MACHINE\Software\VARN\<key>); elsewhere
// profile files in /etc/varn/, one per key, named as the key, its values in section "Common".
// VARN_MACHINE_SETTINGS_DIR names another folder (tests and side-by-side installations); nothing
// else reads it.
#pragma once

#include <string>
#include <string_view>

namespace varn::platform {

// The folder of the machine-wide settings files, with its trailing separator (POSIX).
std::string MachineSettingsFolder();
// Where the key stands for the settings file of that name ("!Ruviveredor.dll.ini"): the file in
// that folder; on Windows the registry key Software\VARN\ + the name without ".ini".
std::string MachineSettingsFile(std::string_view name);

enum class MachineSettingResult { Read, NoKey, NoValue };

// The text value of the key at location (from MachineSettingsFile): NoKey when the key cannot be
// opened, NoValue when the value is missing, empty or (registry) not a string; out is empty then.
MachineSettingResult ReadMachineSetting(const std::string& location, std::string_view value, std::string& out);

}  // namespace varn::platform
