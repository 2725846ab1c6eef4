// A spool file's content as a killed or damaged run may leave it: every entry read back is whole,
// and entries encoded again read back the same.
#include <cstdint>
#include <string>

#include "libs/tariff/record_spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<vtar::SpoolEntry> entries = vtar::ParseSpool(data, size);
    std::string again;
    for (const vtar::SpoolEntry& e : entries)
        again += vtar::EncodeSpoolEntry(e.Kind, e.Number, e.Record.data(), static_cast<uint32_t>(e.Record.size()));
    if (again.size() > size) __builtin_trap();
    const auto back = vtar::ParseSpool(reinterpret_cast<const uint8_t*>(again.data()), again.size());
    if (back.size() != entries.size()) __builtin_trap();
    for (size_t i = 0; i < back.size(); ++i)
        if (back[i].Kind != entries[i].Kind || back[i].Number != entries[i].Number || back[i].Record != entries[i].Record)
            __builtin_trap();
    return 0;
}
