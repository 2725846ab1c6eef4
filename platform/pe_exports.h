// Reads the export directory of a PE/COFF file (a Windows DLL or program) from its bytes, without
// loading it: which names a library offers, checked before any of its code runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

struct PeExports {
    uint16_t machine = 0;  // IMAGE_FILE_MACHINE_*: 0x14c i386, 0x8664 x86-64
    bool dll = false;      // IMAGE_FILE_DLL is set
    bool pe32plus = false;  // the 64-bit optional header
    std::vector<std::string> names;  // the name pointer table, in its order; empty without exports
};

// False, with a reason, when the image is not a PE file or a table it points to lies outside it.
bool ReadPeExports(std::string_view image, PeExports& out, std::string* error = nullptr);

}  // namespace varn::platform
