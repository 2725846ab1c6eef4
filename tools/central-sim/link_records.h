// The server side of the link records, written from the message layouts: the envelope, the
// records the central server sends, and readers for what the service sends. Kept apart from the
// service's own code on purpose, so that a fault on either side shows up as a mismatch.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn::sim {

constexpr uint32_t kKindToService = 0x1000000A;
constexpr uint32_t kKindFromService = 0x2000000A;
constexpr size_t kEnvelopeHeader = 24;
constexpr size_t kMaxPacket = 32768;
constexpr int32_t kNodeCount = 7680;
constexpr size_t kChannelRecSize = 787;
constexpr size_t kParamBlockSize = 2048;
constexpr size_t kNodeOwnerRecSize = 35;
constexpr size_t kNodeTextSlots = 13;

// Packet of the given kind around payload: header of 24 bytes, then BlockLength and the payload.
std::string WrapEnvelope(std::string_view payload, uint32_t kind = kKindToService);
// The same packet as one TPKT frame appended to out, for senders that batch their writes; false
// (nothing appended) when it would not fit one frame.
bool AppendFramedEnvelope(std::string& out, std::string_view payload, uint32_t kind = kKindToService);

// A packet from the service, checked strictly against what the service must send.
struct Unwrapped {
    bool ok = false;               // a payload could be taken out
    std::string_view payload;      // valid while the packet is
    std::string problem;           // what was wrong (also set for a payload taken out of a packet
                                   // with a wrong but harmless header field)
};
Unwrapped UnwrapFromService(std::string_view packet);

// One channel (node) as the server describes it in message 14.
struct ChannelDef {
    int32_t node = 0;
    std::string name, type, direction;     // CP1251
    std::string rule8, rule810, rule;      // dialling rules for "8...", "810..." and other numbers
    std::array<std::string, kNodeTextSlots> texts;
    int32_t flags = 0;
    int32_t owner = -1;                    // initial owner known to the server
    bool listMode3 = false;                // channel list word carries bit 28
};
std::string BuildChannelRec(const ChannelDef& c);          // the 787-byte record
std::string ChannelMessage(const ChannelDef& c);           // 14 + record

// Counted string (length byte, then the text) in a slot of `slot` bytes; the text is cut to fit.
void PutCounted(std::string& buf, size_t offset, size_t slot, std::string_view text);

struct RegistrationReply {
    int32_t result = 0;
    std::string block = std::string(kParamBlockSize, '\0');
    int32_t serviceNumber = 0;
    int32_t ownId = 0;
    bool trailer = true;
    int32_t defaultAonIndex = 0;
    int32_t defaultCategory = 0;
};
std::string RegistrationReplyMessage(const RegistrationReply& r);

// Version as the link carries it: (major shl 24) + (minor shl 8) + release.
uint32_t MakeVersion(uint32_t major, uint32_t minor, uint32_t release);
std::string VersionText(uint32_t v);
bool ParseVersion(std::string_view text, uint32_t& out);

struct NodeOwner {
    int32_t node = -1;
    uint8_t mode = 0;
    int32_t owner = -1;
    int32_t cause = 0;
    int32_t info = 0;
    int32_t extSize = 18;
    int32_t extA = -1;
    int32_t extB = -1;
};
// The record of a take/free request (message 7 without its code byte); false when too short.
bool ParseNodeOwner(std::string_view rec, NodeOwner& out);
// Message 107; shortForm sends only the first 17 bytes of the record.
std::string OwnershipReport(const NodeOwner& o, bool shortForm);
void AppendOwnershipReport(std::string& out, const NodeOwner& o, bool shortForm);

struct IncomingCall {
    int32_t node = 0;
    int32_t aonIndex = 0;
    int32_t param2Plus1 = 1;
    int32_t param1 = 0;
    int32_t scenario = 0;
    int32_t signSpec = 0;
    std::string route;   // CP1251, up to 15 characters
};
std::string IncomingCallMessage(const IncomingCall& c);
void AppendIncomingCall(std::string& out, const IncomingCall& c);

// Message 111 from the node words (index = node).
std::string ChannelListMessage(const std::vector<uint32_t>& words);

// Little-endian i32 fields of packets: the one at offset off (fallback when the packet is too
// short) and one written.
int32_t ReadI32(std::string_view p, size_t off, int32_t fallback = INT32_MIN);
std::string Le32(int32_t v);

// Hardware events (message 109).
std::string NodeEvent(uint8_t code, int32_t node, std::string_view extra = {});
void AppendNodeEvent(std::string& out, uint8_t code, int32_t node, std::string_view extra = {});
std::string VoiceEvent(uint8_t mode, int32_t node, std::string_view data);
std::string ConferenceEvent(int32_t conf, bool deleted, const std::vector<int32_t>& nodes);

// Digits of msNumber / msAON: dial digits ("0" is 10), DTMF codes ("1" is 0x11, "0" 0x1A, "*" 0x1B,
// "#" 0x1C, "A".."D"), characters without a code are dropped.
std::string DialDigits(std::string_view text);
std::string DtmfDigits(std::string_view text);

// Items of the comma-separated registration text; false on a broken quoted item.
bool SplitListText(std::string_view text, std::vector<std::string>& items);

// Lines name=value of a session or list request (message 18); false when malformed.
bool ParseRequest(std::string_view payload, std::vector<std::pair<std::string, std::string>>& items);

// One line describing a payload; fromService chooses the direction's vocabulary.
std::string Describe(std::string_view payload, bool fromService);
std::string Hex(std::string_view bytes, size_t limit = 0);
bool ParseHex(std::string_view text, std::string& out);

}  // namespace varn::sim

namespace varn::sim {
// Message 118: the answer to a session or list request, two length-prefixed texts.
std::string NodeRequestAnswer(std::string_view keyLines, std::string_view nodeLines);
}  // namespace varn::sim
