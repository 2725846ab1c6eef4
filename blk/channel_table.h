// Channel descriptions: the 787-byte record the server sends for every node, kept whole, and the
// table of 7680 of them indexed by node number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace varn {

inline constexpr int32_t kNodeCount = 7680;
inline constexpr bool IsValidNode(int32_t node) { return node >= 0 && node < kNodeCount; }

class ChannelRec {
public:
    static constexpr size_t kSize = 787;
    static constexpr size_t kNodeTextSlots = 13;  // the slots that fit before the line flags

    ChannelRec() { bytes_.fill(0); }
    // Takes the first kSize bytes; false (and nothing changed) when fewer are given.
    bool Assign(std::string_view record);

    int32_t NodeNumber() const { return I32(0); }
    std::string_view Name() const { return Counted(5, 23); }
    // Empty marks a node not configured for this service.
    std::string_view LineType() const { return Counted(29, 10); }
    std::string_view Direction() const { return Counted(40, 29); }
    // The 11-byte slot n of the per-node texts (empty view for a slot outside the table).
    std::string_view NodeTextSlot(size_t n) const;
    int32_t LineFlags() const { return I32(507); }
    std::string_view Bytes() const {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    // A counted string: a length byte and up to max characters, never past the record.
    std::string_view Counted(size_t offset, size_t max) const;

private:
    int32_t I32(size_t offset) const;
    std::array<uint8_t, kSize> bytes_;
};

// Text of a counted 11-byte slot; explicitlyEmpty is set when its first two bytes are both zero.
std::string_view SlotText(std::string_view slot, bool& explicitlyEmpty);

class ChannelTable {
public:
    ChannelTable() : recs_(std::make_unique<ChannelRec[]>(kNodeCount)) {}

    // Stores a received description at its node; returns the node, or -1 when the record is short
    // or its node number is out of range (nothing stored).
    int32_t Store(std::string_view record);
    // The description of a node; none outside 0..7679.
    const ChannelRec* At(int32_t node) const { return IsValidNode(node) ? &recs_[node] : nullptr; }

private:
    std::unique_ptr<ChannelRec[]> recs_;
};

}  // namespace varn
