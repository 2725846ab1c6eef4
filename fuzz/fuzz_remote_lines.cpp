// Any bytes as a line from a scenario application: the reader must refuse or accept it without
// reading past it, and whatever it accepts must write back as a document it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    remote::Json value;
    std::string error;
    if (remote::ParseJson(text, value, error)) {
        const std::string again = remote::WriteJson(value);
        remote::Json second;
        if (!remote::ParseJson(again, second, error)) std::abort();
        if (remote::WriteJson(second) != again) std::abort();
        (void)remote::StringMember(value, "cmd");
        (void)remote::IntMember(value, "id");
    }
    // The same bytes as a message record: never read beyond them.
    std::string name;
    (void)remote::EventLine(size >= 4 ? data[0] | 0x10030000u : 0x10010001u, text, name);
    (void)remote::SessionLine(1, "Remote", text);
    return 0;
}
