// The settings file as an administrator or a damaged disk leaves it: the common and server
// settings with the server names they derive, every administrator table, and the record written
// back and read again.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "platform/files.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = varn::fuzzing::ScratchFolder("fuzz_settings") + "RoruduzuvUdivozu.ini";
    varn::platform::ReplaceFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    varn::ReadSettings(file);
    varn::ApplyServerSettings();
    (void)varn::PrimaryServer();
    (void)varn::ReserveServer();
    std::vector<std::string> rows;
    for (auto load : {varn::LoadIntRedirects, varn::LoadExtRedirectsIn, varn::LoadExtRedirectsOut,
                      varn::LoadTimerEvents, varn::LoadExternalEvents}) {
        rows.clear();
        load(rows, file);
    }
    // The first write normalises (line breaks in values become blanks); from then on a write and a
    // read give back the same record.
    varn::WriteSettings(file);
    varn::ReadSettings(file);
    const varn::SettingsRecord read = varn::CurrentSettings();
    varn::WriteSettings(file);
    varn::ReadSettings(file);
    const varn::SettingsRecord again = varn::CurrentSettings();
    if (read.LogLevel != again.LogLevel || read.ConfigIPPort != again.ConfigIPPort ||
        std::strcmp(read.ServerName, again.ServerName) != 0 ||
        std::strcmp(read.ReserveServerName, again.ReserveServerName) != 0)
        __builtin_trap();
    return 0;
}
