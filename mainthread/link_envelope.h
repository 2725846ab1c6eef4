// The link envelope: every payload exchanged with the central server travels wrapped in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

inline constexpr uint32_t kPacketKindSent = 0x2000000A;
inline constexpr uint32_t kPacketKindAccepted = 0x1000000A;
inline constexpr size_t kEnvelopeHeaderSize = 24;
inline constexpr size_t kMaxPacketSize = 32768;
inline constexpr size_t kMaxPayloadSize = kMaxPacketSize - kEnvelopeHeaderSize - 4;

// Wraps a payload into out (replacing its content); false, out untouched, when the packet would
// not fit into the send buffer.
bool WrapEnvelope(std::string_view payload, std::string& out);

// The payload of a received packet, or none when the packet is short, of another kind, has no data
// block, or its block would run past the packet or is shorter than its own length field.
std::optional<std::string_view> UnwrapEnvelope(std::string_view packet);

}  // namespace varn
