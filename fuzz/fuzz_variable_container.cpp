// Container texts come from other services and from plugins: any bytes must load without harm
// and survive a second round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "variables/variable_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    varn::tVariableContainer v;
    v.SetText(text);
    v.SetVariables(text);
    std::string once = v.GetText();
    varn::tVariableContainer back;
    back.SetText(once);
    if (back.GetText() != once) std::abort();
    return 0;
}
