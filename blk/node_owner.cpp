/*
 * Converts an ownership record to and from its wire bytes; when the extension is missing, the
 * member defaults stand in for it.
 */
#include "blk/node_owner.h"

#include "platform/wire.h"

namespace varn {

std::string NodeOwnerRec::Encode() const {
    std::string s;
    s.reserve(kSize);
    // Node to Info take 4+1+4+4+4 = 17 bytes, and three words plus six zeros add 18, giving kSize.
    WireWriter(s).i32(Node).u8(Mode).i32(Owner).i32(Cause).i32(Info).i32(ExtSize).i32(ExtA).i32(ExtB).zeros(6);
    return s;
}

std::optional<NodeOwnerRec> NodeOwnerRec::DecodeShort(std::string_view bytes) {
    WireReader r(bytes);
    NodeOwnerRec rec;
    r.read(rec.Node);
    r.read(rec.Mode);
    r.read(rec.Owner);
    r.read(rec.Cause);
    r.read(rec.Info);
    if (!r.ok()) return std::nullopt;
    return rec;
}

std::optional<NodeOwnerRec> NodeOwnerRec::Decode(std::string_view bytes) {
    // A cut extension is ignored whole: 30 bytes decode like 17.
    if (bytes.size() < kSize) return DecodeShort(bytes);
    auto rec = DecodeShort(bytes);
    WireReader r(bytes);
    r.seek(kShortSize);
    r.read(rec->ExtSize);
    r.read(rec->ExtA);
    r.read(rec->ExtB);
    return rec;
}

}  // namespace varn
