/*
 * Builds the messages exchanged with the service, takes them apart and describes them as text. A
 * payload starts with a code byte; the builders lay out fields after it, and WrapEnvelope or
 * AppendFramedEnvelope puts an envelope around the result. In the other direction
 * UnwrapFromService checks the envelope and hands out the payload for Describe and the parsers.
 * Describe repeats the builders' offsets as plain numbers, so a layout has to change in both
 * places. Nothing is kept between calls.
 */
#include "link_records.h"

#include <algorithm>
#include <cstdio>

#include "catalogue.h"
#include "libs/tpkt/tpkt.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace varn::sim {

// The first length covers the whole packet, the block length only itself and the payload: 10 bytes
// of payload give 24 + 4 + 10 = 38 and a block length of 14.
std::string WrapEnvelope(std::string_view payload, uint32_t kind) {
    std::string out;
    out.reserve(kEnvelopeHeader + 4 + payload.size());
    WireWriter w(out);
    w.u32(uint32_t(kEnvelopeHeader + 4 + payload.size())).u32(kind).u32(kEnvelopeHeader).zeros(12);
    w.u32(uint32_t(payload.size() + 4)).bytes(payload);
    return out;
}

// The same envelope as WrapEnvelope behind a TPKT header, appended in place. The size is tested
// before anything is written, so a refused payload leaves out unchanged.
bool AppendFramedEnvelope(std::string& out, std::string_view payload, uint32_t kind) {
    size_t packet = kEnvelopeHeader + 4 + payload.size();
    if (packet + tpkt::kHeaderSize > tpkt::kMaxFrame) return false;
    size_t frame = packet + tpkt::kHeaderSize;
    WireWriter w(out);
    // The frame length counts its own header and goes high byte first: a 38-byte packet gives 42,
    // the bytes 0x00 and 0x2A.
    w.u8(tpkt::kVersion).u8(0).u8(uint8_t(frame >> 8)).u8(uint8_t(frame & 0xFF));
    w.u32(uint32_t(packet)).u32(kind).u32(kEnvelopeHeader).zeros(12);
    w.u32(uint32_t(payload.size() + 4)).bytes(payload);
    return true;
}

// Faults that hide the payload end the check at once. The others are collected in problem while
// the payload is still handed out, so a caller must look at ok and problem separately.
Unwrapped UnwrapFromService(std::string_view packet) {
    Unwrapped u;
    WireReader r(packet);
    uint32_t total = 0, kind = 0, offset = 0;
    if (!r.read(total) || !r.read(kind) || !r.read(offset) || packet.size() < kEnvelopeHeader) {
        u.problem = "packet shorter than the 24-byte header (" + std::to_string(packet.size()) + " bytes)";
        return u;
    }
    std::string problems;
    auto note = [&](std::string p) {
        if (!problems.empty()) problems += "; ";
        problems += p;
    };
    if (kind != kKindFromService) {
        char b[64];
        std::snprintf(b, sizeof b, "kind 0x%08X instead of 0x2000000A", kind);
        note(b);
    }
    if (offset != kEnvelopeHeader) note("DataOffset " + std::to_string(offset) + " instead of 24");
    for (size_t i = 12; i < 24; ++i)
        if (packet[i] != 0) {
            note("reserved header bytes not zero");
            break;
        }
    if (packet.size() > kMaxPacket) note("packet of " + std::to_string(packet.size()) + " bytes exceeds 32768");
    if (offset >= packet.size()) {
        note("no data block");
        u.problem = problems;
        return u;
    }
    WireReader b(packet);
    b.seek(offset);
    uint32_t blockLen = 0;
    // The length includes its own four bytes; a smaller value would make blockLen - 4 wrap round
    // below.
    if (!b.read(blockLen) || blockLen < 4) {
        note("BlockLength missing or below 4");
        u.problem = problems;
        return u;
    }
    // offset is known to be below the packet size here, so the subtraction cannot wrap, while
    // offset + blockLen could with a huge length.
    if (blockLen > packet.size() - offset) {
        note("BlockLength " + std::to_string(blockLen) + " runs past the packet");
        u.problem = problems;
        return u;
    }
    if (total != packet.size()) note("TotalLength " + std::to_string(total) + " but packet has " +
                                     std::to_string(packet.size()) + " bytes");
    if (offset + blockLen != packet.size()) note("data block does not end the packet");
    b.view(blockLen - 4, u.payload);
    if (u.payload.empty()) note("empty payload");
    u.ok = !u.payload.empty();
    u.problem = problems;
    return u;
}

// Writes a count byte and the text, cut to slot - 1 bytes and to the 255 a count byte can hold: a
// slot of 11 takes ten. A slot reaching past buf is skipped silently. Bytes behind the text are
// not cleared, so the buffer should come zeroed.
void PutCounted(std::string& buf, size_t offset, size_t slot, std::string_view text) {
    if (slot == 0 || offset + slot > buf.size()) return;
    size_t n = std::min(text.size(), std::min<size_t>(slot - 1, 255));
    buf[offset] = char(n);
    for (size_t i = 0; i < n; ++i) buf[offset + 1 + i] = text[i];
}

// The slots lie end to end from offset 5: 5 + 24 = 29, 29 + 11 = 40, 40 + 30 = 70 and so on up to
// the texts at 362, 11 bytes apart. Byte 4 stays zero.
std::string BuildChannelRec(const ChannelDef& c) {
    std::string rec(kChannelRecSize, '\0');
    std::string head;
    WireWriter(head).i32(c.node);
    rec.replace(0, 4, head);
    PutCounted(rec, 5, 24, c.name);
    PutCounted(rec, 29, 11, c.type);
    PutCounted(rec, 40, 30, c.direction);
    PutCounted(rec, 70, 101, c.rule8);
    PutCounted(rec, 171, 101, c.rule810);
    PutCounted(rec, 272, 90, c.rule);
    for (size_t i = 0; i < kNodeTextSlots; ++i) PutCounted(rec, 362 + 11 * i, 11, c.texts[i]);
    std::string flags;
    WireWriter(flags).i32(c.flags);
    rec.replace(507, 4, flags);
    return rec;
}

std::string ChannelMessage(const ChannelDef& c) { return std::string(1, char(14)) + BuildChannelRec(c); }

std::string RegistrationReplyMessage(const RegistrationReply& r) {
    std::string out;
    WireWriter w(out);
    w.u8(101).i32(r.result).zeros(12);
    std::string block = r.block;
    // A shorter block is padded and a longer one cut, because the service number behind it is read
    // at a fixed place, offset 2065.
    block.resize(kParamBlockSize, '\0');
    w.bytes(block);
    w.i32(r.serviceNumber).i32(r.ownId).zeros(4);
    // The trailer follows the fixed part; its offset counts from the byte after the code.
    uint32_t trailerOffset = 2085 - 1;
    // The offset is written even without a trailer; the length, 8 for two numbers or 0, tells
    // whether one follows.
    w.u32(r.trailer ? 8 : 0).u32(trailerOffset);
    if (r.trailer) w.i32(r.defaultAonIndex).i32(r.defaultCategory);
    return out;
}

// 5.300.7 becomes 0x05012C07: major in the top byte, minor in the middle two, release in the last.
// Nothing is masked, so a release above 255 would carry into minor; ParseVersion checks the ranges
// first.
uint32_t MakeVersion(uint32_t major, uint32_t minor, uint32_t release) {
    return (major << 24) + (minor << 8) + release;
}

std::string VersionText(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 8) & 0xFFFF) + "." + std::to_string(v & 0xFF);
}

// Wants exactly three numbers with points between them. out is written only on success.
bool ParseVersion(std::string_view text, uint32_t& out) {
    uint32_t parts[3] = {0, 0, 0};
    int idx = 0;
    bool digit = false;
    for (char c : text) {
        if (c == '.') {
            // A point without a digit before it is refused, as in "1..2", and a third point is
            // refused before idx can pass the end of parts.
            if (!digit || ++idx > 2) return false;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            parts[idx] = parts[idx] * 10 + uint32_t(c - '0');
            // Tested at every digit, so the value cannot overflow however long the run of digits
            // is.
            if (parts[idx] > 65535) return false;
            digit = true;
        } else {
            return false;
        }
    }
    if (!digit || idx != 2 || parts[0] > 255 || parts[2] > 255) return false;
    out = MakeVersion(parts[0], parts[1], parts[2]);
    return true;
}

// Fills a local record first, so o keeps its old content when the basic fields do not all fit. The
// extension is read only from a record of full size.
bool ParseNodeOwner(std::string_view rec, NodeOwner& o) {
    WireReader r(rec);
    NodeOwner v;
    if (!r.read(v.node) || !r.read(v.mode) || !r.read(v.owner) || !r.read(v.cause) || !r.read(v.info))
        return false;
    if (rec.size() >= kNodeOwnerRecSize) {
        r.read(v.extSize);
        r.read(v.extA);
        r.read(v.extB);
    }
    o = v;
    return true;
}

std::string OwnershipReport(const NodeOwner& o, bool shortForm) {
    std::string out;
    AppendOwnershipReport(out, o, shortForm);
    return out;
}

// The short form is 18 bytes with the code, the long one 18 + 12 + 6 = 36. After the code the
// order is the one ParseNodeOwner reads.
void AppendOwnershipReport(std::string& out, const NodeOwner& o, bool shortForm) {
    WireWriter w(out);
    w.u8(107).i32(o.node).u8(o.mode).i32(o.owner).i32(o.cause).i32(o.info);
    if (!shortForm) w.i32(o.extSize).i32(o.extA).i32(o.extB).zeros(6);
}

std::string IncomingCallMessage(const IncomingCall& c) {
    std::string out;
    AppendIncomingCall(out, c);
    return out;
}

// The scenario lies at offset 21. Describe gets there by skipping 12 bytes after the second
// number: param2Plus1, param1 and the four zeros.
void AppendIncomingCall(std::string& out, const IncomingCall& c) {
    WireWriter w(out);
    w.u8(110).i32(c.node).i32(c.aonIndex).i32(c.param2Plus1).i32(c.param1).zeros(4).i32(c.scenario).zeros(4)
        .i32(c.signSpec);
    // The route as a counted string in a 16-byte slot.
    size_t n = std::min<size_t>(c.route.size(), 15);
    // The slot takes 16 bytes in every case: a route of 20 characters loses its last five, one of
    // 4 is followed by 11 zero bytes.
    w.u8(uint8_t(n)).bytes(c.route.data(), n).zeros(15 - n);
}

// The message has kNodeCount words whatever it is given: missing ones become 0 and surplus ones
// are ignored. Three zero bytes put the first word at offset 4.
std::string ChannelListMessage(const std::vector<uint32_t>& words) {
    std::string out;
    out.reserve(4 + 4 * kNodeCount);
    WireWriter w(out);
    w.u8(111).zeros(3);
    for (int32_t n = 0; n < kNodeCount; ++n) w.u32(size_t(n) < words.size() ? words[size_t(n)] : 0);
    return out;
}

int32_t ReadI32(std::string_view p, size_t off, int32_t fallback) {
    WireReader r(p);
    if (!r.seek(off)) return fallback;
    return r.i32(fallback);
}

std::string Le32(int32_t v) {
    std::string s;
    WireWriter(s).i32(v);
    return s;
}

std::string NodeEvent(uint8_t code, int32_t node, std::string_view extra) {
    std::string out;
    AppendNodeEvent(out, code, node, extra);
    return out;
}

void AppendNodeEvent(std::string& out, uint8_t code, int32_t node, std::string_view extra) {
    WireWriter(out).u8(109).u8(code).i32(node).bytes(extra);
}

// The mode stands before the node, which moves the node from offset 2 to 3; describeEvent has a
// branch of its own for this.
std::string VoiceEvent(uint8_t mode, int32_t node, std::string_view data) {
    std::string out;
    WireWriter(out).u8(109).u8(ms::VoiceOperation).u8(mode).i32(node).bytes(data);
    return out;
}

// Bit 31 is the deleted mark and the number keeps the other 31 bits: conference 5 deleted is
// 0x80000005. The nodes run to the end of the message without a count.
std::string ConferenceEvent(int32_t conf, bool deleted, const std::vector<int32_t>& nodes) {
    std::string out;
    WireWriter w(out);
    w.u8(109).u8(ms::ConferenceInfo).u32(uint32_t(conf & 0x7FFFFFFF) | (deleted ? 0x80000000u : 0)).zeros(2);
    for (int32_t n : nodes) w.i32(n);
    return out;
}

std::string NodeRequestAnswer(std::string_view keyLines, std::string_view nodeLines) {
    std::string out;
    WireWriter(out).u8(118).u32(uint32_t(keyLines.size())).bytes(keyLines).u32(uint32_t(nodeLines.size()))
        .bytes(nodeLines);
    return out;
}

// Zero becomes 10, so the result holds no zero byte. Other characters are dropped silently: "8-0#"
// gives 8, 10, 12.
std::string DialDigits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '0') out.push_back(char(10));
        else if (c >= '1' && c <= '9') out.push_back(char(c - '0'));
        else if (c == '*') out.push_back(char(11));
        else if (c == '#') out.push_back(char(12));
    }
    return out;
}

// Unlike DialDigits it sets the high half-byte to 1 and takes A to D in either case. D is 0x10,
// below digit 1, so "5D" gives 0x15, 0x10.
std::string DtmfDigits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c >= '1' && c <= '9') out.push_back(char(0x10 + (c - '0')));
        else if (c == '0') out.push_back(char(0x1A));
        else if (c == '*') out.push_back(char(0x1B));
        else if (c == '#') out.push_back(char(0x1C));
        else if (c == 'A' || c == 'a') out.push_back(char(0x1D));
        else if (c == 'B' || c == 'b') out.push_back(char(0x1E));
        else if (c == 'C' || c == 'c') out.push_back(char(0x1F));
        else if (c == 'D' || c == 'd') out.push_back(char(0x10));
    }
    return out;
}

// Splits at commas. An item in quotes may hold commas, and a doubled quote in it stands for one:
// "x,""y""",z gives x,"y" and z. On failure the items found so far stay in the vector.
bool SplitListText(std::string_view text, std::vector<std::string>& items) {
    items.clear();
    size_t i = 0;
    while (true) {
        std::string item;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                item.push_back(text[i++]);
            }
            if (!closed || (i < text.size() && text[i] != ',')) return false;
        } else {
            while (i < text.size() && text[i] != ',') item.push_back(text[i++]);
        }
        items.push_back(std::move(item));
        // Tested after the item is stored, so an empty text yields one empty item and "a," yields
        // two.
        if (i >= text.size()) return true;
        ++i;  // the comma
    }
}

// After the code byte come a length and that many bytes of key=value lines. Each line must end
// with CR LF, the last one too, and a value may contain "=". On failure items may hold the lines
// before the bad one.
bool ParseRequest(std::string_view p, std::vector<std::pair<std::string, std::string>>& items) {
    items.clear();
    WireReader r(p);
    uint32_t n = 0;
    std::string_view text;
    if (!r.skip(1) || !r.read(n) || !r.view(n, text)) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string_view::npos) return false;
        std::string_view line = text.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        items.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        pos = end + 2;
    }
    return true;
}

// A limit of 0 means none. Cut output ends with the full size: 100 bytes at limit 64 give 64 pairs
// and " ... (100 bytes)".
std::string Hex(std::string_view bytes, size_t limit) {
    static const char* d = "0123456789ABCDEF";
    size_t n = limit && bytes.size() > limit ? limit : bytes.size();
    std::string out;
    out.reserve(n * 3 + 32);
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        uint8_t b = uint8_t(bytes[i]);
        out.push_back(d[b >> 4]);
        out.push_back(d[b & 15]);
    }
    if (n < bytes.size()) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Returns false for a foreign character or an odd number of digits; out then holds the pairs read
// so far.
bool ParseHex(std::string_view text, std::string& out) {
    out.clear();
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ':' || c == '-') continue;
        else return false;
        // hi keeps the first digit waiting across separators, so "4 1" is the single byte 0x41; -1
        // means none is waiting.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(char(hi * 16 + v));
            hi = -1;
        }
    }
    return hi < 0;
}

namespace {

// Moves the reader on, so calls must follow the order of the fields. A message that ends too soon
// shows "=?" and the description goes on.
std::string i32s(WireReader& r, const char* name) {
    int32_t v = 0;
    if (!r.read(v)) return std::string(" ") + name + "=?";
    return std::string(" ") + name + "=" + std::to_string(v);
}

std::string printable(std::string_view cp) { return cp1251::ToUtf8(cp); }

std::string describeOwner(std::string_view rec) {
    NodeOwner o;
    if (!ParseNodeOwner(rec, o)) return " (record too short: " + std::to_string(rec.size()) + " bytes)";
    std::string s = " node=" + std::to_string(o.node) + " mode=" + std::to_string(o.mode) +
                    " owner=" + std::to_string(o.owner) + " cause=" + std::to_string(o.cause) +
                    " info=" + std::to_string(o.info);
    if (rec.size() >= kNodeOwnerRecSize)
        s += " ext=" + std::to_string(o.extSize) + " A=" + std::to_string(o.extA) + " B=" + std::to_string(o.extB);
    else
        s += " (short record, " + std::to_string(rec.size()) + " bytes)";
    return s;
}

// Commands with a layout of their own return from the switch. The others, known or not, are shown
// as a node number and up to 64 bytes of data in hex.
std::string describeCommand(std::string_view p) {
    WireReader r(p);
    r.skip(1);
    uint8_t code = 0;
    if (!r.read(code)) return "hardware command (no code)";
    std::string_view name = CommandName(code);
    std::string s = name.empty() ? "cm?" + std::to_string(code) : std::string(name);
    switch (code) {
        case cm::DestroyConference: return s + i32s(r, "conf");
        case cm::AddNodeToConference:
        case cm::AddNodeToConferenceIn:
        // Two reads within one + expression could run in either order, so the first has a
        // statement of its own. The conference precedes the node here, the reverse of
        // CreateConference.
        case cm::RemoveNodeFromConference: s += i32s(r, "conf"); return s + i32s(r, "node");
        case cm::Connect: {
            s += i32s(r, "first");
            s += i32s(r, "second");
            uint8_t mode;
            if (r.read(mode)) s += " mode=" + std::to_string(mode);
            return s;
        }
        case cm::CreateConference: s += i32s(r, "node"); return s + i32s(r, "conf");
        case cm::ConnectVoice: {
            s += i32s(r, "node");
            uint8_t count = 0;
            if (r.read(count)) s += " playcount=" + std::to_string(count);
            s += " phrase=";
            uint16_t f;
            bool first = true;
            // The phrase numbers run to the end of the payload; the count read above does not
            // bound them.
            while (r.read(f)) {
                s += (first ? "" : ",") + std::to_string(f);
                first = false;
            }
            return s;
        }
        default: break;
    }
    s += i32s(r, "node");
    if (r.remaining()) s += " data=" + Hex(r.rest(), 64);
    return s;
}

std::string describeEvent(std::string_view p) {
    WireReader r(p);
    r.skip(1);
    uint8_t code = 0;
    if (!r.read(code)) return "hardware event (no code)";
    std::string_view name = EventName(code);
    std::string s = name.empty() ? "ms?" + std::to_string(code) : std::string(name);
    if (code == ms::VoiceOperation) {
        uint8_t mode = 0;
        r.read(mode);
        s += " mode=" + std::to_string(mode);
        s += i32s(r, "node");
    } else if (code == ms::ConferenceInfo) {
        uint32_t word = 0;
        r.read(word);
        r.skip(2);
        s += " conf=" + std::to_string(word & 0x7FFFFFFF) + ((word & 0x80000000u) ? " deleted" : "") + " nodes=";
        int32_t n;
        bool first = true;
        while (r.read(n)) {
            s += (first ? "" : ",") + std::to_string(n);
            first = false;
        }
        return s;
    } else {
        s += i32s(r, "node");
    }
    if (r.remaining()) s += " data=" + Hex(r.rest(), 64);
    return s;
}

}  // namespace

// The direction selects the table because codes are shared: 13 is a start request from the service
// but a keep-alive probe to it. An unlisted code still gets its number and size.
std::string Describe(std::string_view p, bool fromService) {
    if (p.empty()) return "empty payload";
    uint8_t code = uint8_t(p[0]);
    WireReader r(p);
    r.skip(1);
    auto sub = [&]() { return p.size() > 1 ? "/" + std::to_string(uint8_t(p[1])) : std::string(); };
    if (fromService) {
        switch (code) {
            case 1: return "registration: " + printable(p.substr(1));
            case 3: return "start request 3";
            case 7: return "node owner request" + describeOwner(p.substr(1));
            case 8: return describeCommand(p);
            case 9:
            case 12: {
                // 0xFF takes the place of an absent second byte. It matches no value tested here,
                // so such a message gets the general text.
                const uint8_t s = p.size() > 1 ? uint8_t(p[1]) : 0xFF;
                const char* what = code == 9 ? (s == 0x15 ? "subscribe call manager" : s == 0x17 ? "unsubscribe call manager"
                                                : s == 0x12 ? "subscribe connection manager"
                                                : s == 0x13 ? "unsubscribe connection manager" : nullptr)
                                             : (s == 0 ? "subscribe conference manager" : s == 2 ? "unsubscribe conference manager"
                                                : s == 1 ? "conference manager command" : nullptr);
                if (!what) return (code == 9 ? "subscription 9" : "conference subscription 12") + sub();
                // The session number starts at offset 2, so six bytes are accounted for and only
                // those beyond are reported.
                r.skip(1);
                return what + i32s(r, "session") + (p.size() > 6 ? " +" + std::to_string(p.size() - 6) + " bytes" : "");
            }
            case 11: return "channel list request 11";
            case 13: return "start request 13" + sub();
            case 17:
                // The code and three numbers at 1, 5 and 9 make 13 bytes, so a 20-byte message
                // reports 7 payload bytes.
                if (p.size() < 13) return "session message 17 (" + std::to_string(p.size()) + " bytes)";
                return "session message kind=" + std::to_string(ReadI32(p, 1)) + " to=" + std::to_string(ReadI32(p, 9)) +
                       " (" + std::to_string(p.size() - 13) + " payload bytes)";
            case 18: {
                std::vector<std::pair<std::string, std::string>> items;
                if (!ParseRequest(p, items)) return "node request 18 (malformed)";
                std::string s = "node request 18:";
                for (auto& [k, v] : items) s += " " + k + "=" + printable(v);
                return s;
            }
            case 41: return "keep-alive answer 41";
            case 113: {
                uint8_t low = 0;
                int32_t svc = 0;
                if (!r.read(low) || !r.read(svc)) return "keep-alive answer 113 (short)";
                return "keep-alive answer 113 ownid-low=" + std::to_string(low) + " service=" + std::to_string(svc);
            }
            case 212: {
                uint8_t media = 0;
                r.read(media);
                return "external voice 212 media=" + std::to_string(media) + i32s(r, "node");
            }
            default: return "message " + std::to_string(code) + " (" + std::to_string(p.size()) + " bytes)";
        }
    }
    switch (code) {
        case 13: return "keep-alive probe 13";
        case 14: {
            int32_t node = 0;
            r.read(node);
            std::string s = "channel description node=" + std::to_string(node);
            if (p.size() >= 1 + kChannelRecSize) {
                auto counted = [&](size_t off) {
                    // Offsets are those of BuildChannelRec plus one for the code: the name's count
                    // is at p[6] and its text starts at p[7].
                    uint8_t n = uint8_t(p[1 + off]);
                    return printable(p.substr(2 + off, n));
                };
                s += " name=\"" + counted(5) + "\" type=\"" + counted(29) + "\" dir=\"" + counted(40) + "\"";
            }
            return s;
        }
        case 29: return "keep-alive probe 29";
        case 101: {
            int32_t res = 0;
            r.read(res);
            std::string s = "registration reply result=" + std::to_string(res);
            // 2085 is the length of the fixed part built by RegistrationReplyMessage. The version
            // is the first word of the parameter block at 17; the own id directly follows the
            // service number.
            if (p.size() >= 2085) {
                WireReader b(p);
                b.seek(17);
                s += " version=" + VersionText(b.u32());
                b.seek(2065);
                s += " service=" + std::to_string(b.i32());
                s += " ownid=" + std::to_string(b.i32());
            }
            return s;
        }
        case 103: return "keep-alive probe 103";
        case 107: return "ownership report" + describeOwner(p.substr(1));
        case 109: return describeEvent(p);
        case 110: {
            std::string s = "incoming call";
            s += i32s(r, "node");
            s += i32s(r, "aon");
            r.skip(12);
            s += i32s(r, "scenario");
            return s;
        }
        case 111: {
            int count = 0;
            WireReader w(p);
            w.skip(4);
            uint32_t word;
            while (w.read(word))
                if (word) ++count;
            return "channel list (" + std::to_string(count) + " nodes)";
        }
        case 112: return std::string("hardware ") + (p.size() > 1 && p[1] == 1 ? "ready" : "gone") + " 112" + sub();
        case 116: return "service ready 116";
        case 118: return "node request answer 118";
        case 150: return "system parameter block 150" + sub();
        case 17:
            // One number fewer than in the other direction: the sender is at 5 and the payload
            // starts at 9.
            if (p.size() < 9) return "session message 17 (" + std::to_string(p.size()) + " bytes)";
            return "session message kind=" + std::to_string(ReadI32(p, 1)) + " from=" + std::to_string(ReadI32(p, 5)) +
                   " (" + std::to_string(p.size() - 9) + " payload bytes)";
        // A partial record at the end is not counted: 300 bytes give 299 / 128 = 2.
        case 141: return "workstation list (" + std::to_string((p.size() - 1) / 128) + " records)";
        case 9:
        case 12: {
            const uint8_t s = p.size() > 1 ? uint8_t(p[1]) : 0xFF;
            std::string what = code == 9 ? (s == 21 ? "call manager collected" : s == 22 ? "call manager single"
                                            : s == 18 ? "connection manager collected" : s == 20 ? "connection manager single" : "")
                                         : (s == 0 ? "conference manager collected" : s == 1 ? "conference manager single"
                                            : s == 2 ? "conference manager reply" : "");
            if (what.empty()) return "message " + std::to_string(code) + sub();
            // This form has no session number: its flag is at 2 and its data from 3, so it returns
            // before the reader moves on to one.
            if (code == 12 && s == 1) return what + " flag=" + std::to_string(p.size() > 2 ? uint8_t(p[2]) : 0) +
                                             " data=\"" + printable(p.substr(std::min<size_t>(3, p.size()))) + "\"";
            r.skip(1);
            std::string out = what + i32s(r, code == 12 ? "session" : "word");
            // The value is at 6 and the text from 10, so a reply under ten bytes shows its session
            // alone.
            if (code == 12 && s == 2) return out + (p.size() >= 10 ? i32s(r, "value") + " text=\"" + printable(p.substr(10)) + "\"" : "");
            // substr throws when its start lies past the end; the min turns a short message into
            // empty data instead.
            return out + " flag=" + std::to_string(p.size() > 6 ? uint8_t(p[6]) : 0) + " data=\"" +
                   printable(p.substr(std::min<size_t>(7, p.size()))) + "\"";
        }
        default: return "message " + std::to_string(code) + " (" + std::to_string(p.size()) + " bytes)";
    }
}

}  // namespace varn::sim
