// The export check over an arbitrary file image.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/elf_exports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    varn::platform::ReadLibraryExportsFromImage(std::string_view(reinterpret_cast<const char*>(data), size), names);
    return 0;
}
