// Machine-wide settings that Windows keeps in the registry (HKEY_LOCAL_MACHINE\Software\VARN\...):
// here profile files in /etc/varn/, one per key, named as the key. VARN_MACHINE_SETTINGS_DIR names
// another folder (tests and side-by-side installations); nothing else reads it.
#pragma once

#include <string>
#include <string_view>

namespace varn::platform {

// The folder of the machine-wide settings files, with its trailing separator.
std::string MachineSettingsFolder();
// The file that stands for the registry key Name ("!Ruviveredor.so.ini").
std::string MachineSettingsFile(std::string_view name);

}  // namespace varn::platform
