// A machine-wide setting of a test's own, gone again with the object: on Windows a registry key
// Software\VARN\varn-test-<pid>-<n>, elsewhere the profile file that stands for the key, in a
// folder of the test. Its Location() is what platform::MachineSettingsFile would give.
#pragma once

#include <atomic>
#include <string>

#ifdef _WIN32
#include <windows.h>
// Names of the platform layer that <windows.h> would turn into its own functions.
#undef WriteProfileString
#undef ReplaceFile
#else
#include <unistd.h>
#endif

#include "platform/files.h"
#include "platform/profile.h"

namespace varn::testing {

class OwnMachineSetting {
public:
    explicit OwnMachineSetting([[maybe_unused]] const std::string& folder) {
        static std::atomic<int> made{0};
#ifdef _WIN32
        location_ = "Software\\VARN\\varn-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made);
#else
        location_ = folder + "machine-" + std::to_string(getpid()) + "-" + std::to_string(++made) + ".ini";
#endif
    }
    ~OwnMachineSetting() {
#ifdef _WIN32
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, location_.c_str());
#else
        platform::RemoveFile(location_);
#endif
    }
    OwnMachineSetting(const OwnMachineSetting&) = delete;
    OwnMachineSetting& operator=(const OwnMachineSetting&) = delete;

    const std::string& Location() const { return location_; }
    // The key with its value "Path" (an empty text: the key is there, its value empty).
    bool PutPath(const std::string& path) {
#ifdef _WIN32
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, location_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const bool ok = RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                       static_cast<DWORD>(path.size() + 1)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
#else
        return platform::WriteProfileString(location_, "Common", "Path", path) &&
               (!path.empty() || platform::WriteProfileString(location_, "Other", "X", "1"));
#endif
    }

private:
    std::string location_;
};

}  // namespace varn::testing
