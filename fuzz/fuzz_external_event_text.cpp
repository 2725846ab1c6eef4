// "ExternalEvents" rows come from the settings file and from configuration clients: any bytes
// give a 69-byte record, and its text reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/external_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string rec = varn::ExternalEventFromText(line);
    if (rec.size() != varn::kExternalEventSize) std::abort();
    const std::string text = varn::ExternalEventToText(rec);
    if (text.size() != varn::kExternalEventTextSize || varn::ExternalEventFromText(text) != rec) std::abort();
    if (varn::ExternalEventName(rec).size() > varn::kExternalEventNameSize) std::abort();
    varn::ExternalEventScenario(line);
    varn::ExternalEventName(line);
    return 0;
}
