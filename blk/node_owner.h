// Node ownership record: take and free requests (server message 0x07), ownership reports
// (message 107) and the channel list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

struct NodeOwnerRec {
    static constexpr size_t kSize = 35;
    static constexpr size_t kShortSize = 17;  // what the server may send without the extension
    static constexpr int32_t kExtensionSize = 18;

    int32_t Node = -1;
    uint8_t Mode = 0;  // 0 free, 1 take, 3..6 other ownership changes
    int32_t Owner = -1;
    int32_t Cause = 0;
    int32_t Info = 0;
    int32_t ExtSize = kExtensionSize;
    int32_t ExtA = -1;
    int32_t ExtB = -1;

    std::string Encode() const;
    // The full record, or only its first 17 bytes with the extension filled in (size 18, words
    // A and B -1, reserved 0); none when even those are missing.
    static std::optional<NodeOwnerRec> Decode(std::string_view bytes);
    static std::optional<NodeOwnerRec> DecodeShort(std::string_view bytes);
};

}  // namespace varn
