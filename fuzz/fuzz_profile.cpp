// Profile-file reading and writing over an arbitrary file content.
#include <cstdint>
#include <string>

#include "fuzz/scratch_folder.h"
#include "platform/files.h"
#include "platform/profile.h"

using namespace varn::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = varn::fuzzing::ScratchFolder("fuzz_profile") + "fuzz.ini";
    // Each input replaces the whole file, so what an earlier run wrote or erased below does not
    // carry over.
    ReplaceFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& section : ReadProfileSectionNames(file)) {
        ReadProfileSection(file, section);
        for (const auto& key : ReadProfileKeys(file, section)) {
            ReadProfileString(file, section, key, "d");
            ReadProfileInt(file, section, key, 7);
        }
    }
    WriteProfileString(file, "Common", "LogLevel", "1");
    // Read in another letter case than it was written: names must match regardless of case, and
    // the default 0 cannot pass for the written 1.
    if (ReadProfileInt(file, "common", "LOGLEVEL", 0) != 1) __builtin_trap();
    EraseProfileSection(file, "Common");
    // The default 9 differs from the written 1, so a value that outlives the erasing is caught.
    if (ReadProfileInt(file, "Common", "LogLevel", 9) != 9) __builtin_trap();
    return 0;
}
