#include "mainthread/link_envelope.h"

#include <algorithm>

#include "platform/wire.h"

namespace varn {

bool WrapEnvelope(std::string_view payload, std::string& out) {
    if (payload.size() > kMaxPayloadSize) return false;
    const uint32_t block = static_cast<uint32_t>(payload.size() + 4);
    out.clear();
    out.reserve(kEnvelopeHeaderSize + block);
    WireWriter w(out);
    w.u32(static_cast<uint32_t>(kEnvelopeHeaderSize + block)).u32(kPacketKindSent).u32(kEnvelopeHeaderSize);
    w.u32(0).u32(0).u32(0).u32(block);
    out.append(payload);
    return true;
}

std::optional<std::string_view> UnwrapEnvelope(std::string_view packet) {
    WireReader r(packet);
    if (packet.size() < kEnvelopeHeaderSize) return std::nullopt;
    r.u32();  // TotalLength: the transport's frame already bounds the packet
    const uint32_t kind = r.u32();
    const uint32_t dataOffset = r.u32();
    if (kind != kPacketKindAccepted) return std::nullopt;
    // The header reaches at most 24 bytes; a larger offset only moves the block further.
    if (dataOffset >= packet.size()) return std::nullopt;
    if (!r.seek(dataOffset)) return std::nullopt;
    uint32_t blockLength = 0;
    if (!r.read(blockLength) || blockLength < 4) return std::nullopt;
    // A block running past the packet is dropped rather than cut: its tail is unknown.
    if (blockLength - 4 > r.remaining()) return std::nullopt;
    std::string_view payload;
    if (!r.view(blockLength - 4, payload)) return std::nullopt;
    return payload;
}

}  // namespace varn
