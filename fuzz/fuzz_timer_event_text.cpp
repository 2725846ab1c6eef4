// "TimerEvents" rows come from the settings file, which anyone may edit: any bytes give an event,
// and a well-formed row reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "services/text_utils.h"
#include "services/timer_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    varn::TIntTimerEvent e = varn::TimerEventFromText(line, 1.0);
    std::string text = varn::TimerEventToText(e);
    if (text.size() != 26 || varn::TimerEventToText(varn::TimerEventFromText(text, 2.0)) != text) std::abort();
    std::vector<std::string> items;
    varn::SplitZeroSeparated(items, data, size);
    return 0;
}
