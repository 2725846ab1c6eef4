// The 2048-byte system parameter block the server sends at registration and in version blocks.
// Other threads read it, so it has its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace varn {

class SystemParamBlock {
public:
    static constexpr size_t kSize = 2048;
    static constexpr size_t kAonIndexEscaped = 1454;
    static constexpr size_t kNodeTextDefaults = 762;  // 11-byte counted slots

    SystemParamBlock() { bytes_.fill(0); }

    // Replaces the block with exactly kSize bytes; false (nothing changed) for another length.
    bool Replace(std::string_view block);
    // A copy of n bytes from offset; fewer when the range runs past the block.
    std::string Read(size_t offset, size_t n) const;
    uint8_t Byte(size_t offset) const;
    bool AonIndexEscaped() const { return Byte(kAonIndexEscaped) != 0; }

private:
    mutable std::mutex lock_;
    std::array<uint8_t, kSize> bytes_;
};

}  // namespace varn
