// The PE export reader over an arbitrary file image.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pe_exports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varn::platform::PeExports exports;
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    if (!varn::platform::ReadPeExports(image, exports)) {
        if (!exports.names.empty()) std::abort();  // a refused file yields no names
        return 0;
    }
    for (const auto& name : exports.names) {
        if (name.empty() || name.find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
