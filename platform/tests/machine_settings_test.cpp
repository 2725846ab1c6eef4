/*
 * Checks that reading a machine setting tells a missing key, a missing value and a usable string
 * apart. Each system has its own test, over the registry or over a profile file, and both describe
 * their outcomes with the same struct. A round removes what the last one left, prepares one state
 * and reads the setting "Path" from it.
 */
#include "platform/machine_settings.h"

#include <gtest/gtest.h>

#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/files.h"
#include "platform/profile.h"
#include "test_folder.h"
#endif

using namespace varn::platform;

namespace {

// One expected outcome: the label for the trace, the result, and the text left in the output,
// which is empty unless the result is Read.
struct Case {
    const char* what;
    MachineSettingResult result;
    const char* text;
};

#ifdef _WIN32
// The registry key of the tariff library, under a name of this test's own.
TEST(MachineSettings, ReadsTheStringValueOfTheRegistryKey) {
    // The settings file name becomes a key under Software\VARN, with the .ini ending dropped.
    EXPECT_EQ(MachineSettingsFile("!Ruviveredor.dll.ini"), "Software\\VARN\\!Ruviveredor.dll");
    // The process id keeps test runs at the same time off each other's key.
    const std::string location = "Software\\VARN\\varn-test-" + std::to_string(GetCurrentProcessId());
    auto put = [&](DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, location.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Null data leaves a key that exists without the value, which is the first NoValue case.
        if (data) RegSetValueExA(key, "Path", 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    };
    const DWORD number = 7;
    // The sizes are the bytes stored: C:\VARN\VtarDLL.dll has 19 characters and its zero byte, so
    // 20, while C:\V.dll gets only its 8 characters and the reader must find the end by the size.
    const struct {
        Case c;
        std::function<void()> prepare;
    } cases[] = {
        {{"no key", MachineSettingResult::NoKey, ""}, [] {}},
        {{"no value", MachineSettingResult::NoValue, ""}, [&] { put(REG_SZ, nullptr, 0); }},
        {{"a string", MachineSettingResult::Read, "C:\\VARN\\VtarDLL.dll"}, [&] { put(REG_SZ, "C:\\VARN\\VtarDLL.dll", 20); }},
        {{"a string without its end", MachineSettingResult::Read, "C:\\V.dll"}, [&] { put(REG_SZ, "C:\\V.dll", 8); }},
        {{"an empty string", MachineSettingResult::NoValue, ""}, [&] { put(REG_SZ, "", 1); }},
        {{"a number", MachineSettingResult::NoValue, ""}, [&] { put(REG_DWORD, &number, sizeof number); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c.what);
        // Without this the "no key" row could meet a key from elsewhere, and "no value" would see
        // an older value.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, location.c_str());
        c.prepare();
        // A text that is not empty at the start shows that a read without a result clears the
        // output.
        std::string out = "before";
        EXPECT_EQ(ReadMachineSetting(location, "Path", out), c.c.result);
        EXPECT_EQ(out, c.c.text);
    }
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, location.c_str());
}
#else
// The file in place of the registry key: section "Common".
TEST(MachineSettings, ReadsTheValueOfTheFileThatStandsForTheKey) {
    varn::testing::TempFolder dir;
    const std::string location = dir / "!Ruviveredor.so.ini";
    const struct {
        Case c;
        const char* section;
        const char* value;
    } cases[] = {
        {{"no file", MachineSettingResult::NoKey, ""}, nullptr, nullptr},
        {{"another section", MachineSettingResult::NoValue, ""}, "Other", "/x/VtarDLL.so"},
        {{"the value", MachineSettingResult::Read, "/x/VtarDLL.so"}, "Common", "/x/VtarDLL.so"},
        {{"an empty value", MachineSettingResult::NoValue, ""}, "Common", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c.what);
        RemoveFile(location);
        // A null section writes nothing, so the file stays absent and the read must give NoKey.
        if (c.section) {
            ASSERT_TRUE(WriteProfileString(location, c.section, "Path", c.value));
        }
        std::string out = "before";
        EXPECT_EQ(ReadMachineSetting(location, "Path", out), c.c.result);
        EXPECT_EQ(out, c.c.text);
    }
}
#endif

}  // namespace
