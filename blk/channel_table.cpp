/*
 * Stores received channel records and reads their fields in place; the texts handed out are views
 * into the stored bytes, so storing the node again changes what they show.
 */
#include "blk/channel_table.h"

#include <cstring>

#include "platform/wire.h"

namespace varn {

bool ChannelRec::Assign(std::string_view record) {
    if (record.size() < kSize) return false;
    std::memcpy(bytes_.data(), record.data(), kSize);
    return true;
}

int32_t ChannelRec::I32(size_t offset) const {
    WireReader r(bytes_.data(), bytes_.size());
    r.seek(offset);
    return r.i32(0);
}

std::string_view ChannelRec::Counted(size_t offset, size_t max) const {
    if (offset >= kSize) return {};
    // The length byte is data from outside, so it is cut twice: for Name() a length of 40 gives 23
    // characters, and at offset 780 at most 6 remain.
    size_t n = bytes_[offset];
    if (n > max) n = max;
    if (n > kSize - offset - 1) n = kSize - offset - 1;
    return {reinterpret_cast<const char*>(bytes_.data()) + offset + 1, n};
}

std::string_view ChannelRec::NodeTextSlot(size_t n) const {
    if (n >= kNodeTextSlots) return {};
    // The last slot, 12, covers bytes 494 to 504, short of the flags at 507.
    return Bytes().substr(362 + 11 * n, 11);
}

std::string_view SlotText(std::string_view slot, bool& explicitlyEmpty) {
    explicitlyEmpty = slot.size() >= 2 && slot[0] == 0 && slot[1] == 0;
    if (slot.empty()) return {};
    size_t n = static_cast<uint8_t>(slot[0]);
    if (n > slot.size() - 1) n = slot.size() - 1;
    return slot.substr(1, n);
}

int32_t ChannelTable::Store(std::string_view record) {
    if (record.size() < ChannelRec::kSize) return -1;
    WireReader r(record);
    int32_t node = r.i32(-1);
    if (!IsValidNode(node)) return -1;
    recs_[node].Assign(record);
    return node;
}

}  // namespace varn
