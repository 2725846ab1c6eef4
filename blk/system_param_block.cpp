/*
 * Holds the block behind its lock: a replacement is copied whole, and a single read never mixes
 * old and new bytes.
 */
#include "blk/system_param_block.h"

#include <cstring>

namespace varn {

bool SystemParamBlock::Replace(std::string_view block) {
    if (block.size() != kSize) return false;
    std::lock_guard<std::mutex> g(lock_);
    std::memcpy(bytes_.data(), block.data(), kSize);
    return true;
}

std::string SystemParamBlock::Read(size_t offset, size_t n) const {
    if (offset >= kSize) return {};
    // Comparing with the remainder avoids overflow in offset + n: offset 2040 with n = 100 yields
    // 8 bytes.
    if (n > kSize - offset) n = kSize - offset;
    std::lock_guard<std::mutex> g(lock_);
    return std::string(reinterpret_cast<const char*>(bytes_.data()) + offset, n);
}

uint8_t SystemParamBlock::Byte(size_t offset) const {
    if (offset >= kSize) return 0;
    std::lock_guard<std::mutex> g(lock_);
    return bytes_[offset];
}

}  // namespace varn
