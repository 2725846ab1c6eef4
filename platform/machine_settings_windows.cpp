/*
 * Reads machine settings from string values in the registry, where a settings file name is mapped
 * to a key path.
 */
#include <windows.h>

#include <algorithm>

#include "platform/machine_settings.h"

namespace varn::platform {

namespace {

constexpr std::string_view kIniSuffix = ".ini";

}  // namespace

std::string MachineSettingsFolder() { return {}; }

std::string MachineSettingsFile(std::string_view name) {
    // "a.ini" becomes "Software\VARN\a"; a name that is just ".ini" is kept whole.
    if (name.size() > kIniSuffix.size() && name.substr(name.size() - kIniSuffix.size()) == kIniSuffix)
        name.remove_suffix(kIniSuffix.size());
    return "Software\\VARN\\" + std::string(name);
}

MachineSettingResult ReadMachineSetting(const std::string& location, std::string_view value, std::string& out) {
    out.clear();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, location.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return MachineSettingResult::NoKey;
    const std::string name(value);
    DWORD type = 0, size = 0;
    // Without a buffer this call yields just type and size, which decide whether the text is
    // fetched.
    LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    std::string text;
    if (rc == ERROR_SUCCESS && type == REG_SZ && size > 0 && size <= 32768) {
        text.resize(size);
        // The value may change between the two calls; if this one fails, the text is emptied and
        // the result is NoValue.
        rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        // The stored text need not end with its terminator; it ends at the first one.
        text.resize(rc == ERROR_SUCCESS ? std::min<size_t>(size, text.size()) : 0);
        // With no zero byte, find gives npos and min keeps the full length.
        text.resize(std::min(text.size(), text.find('\0')));
    }
    RegCloseKey(key);
    if (type != REG_SZ || text.empty()) return MachineSettingResult::NoValue;
    out = std::move(text);
    return MachineSettingResult::Read;
}

}  // namespace varn::platform
