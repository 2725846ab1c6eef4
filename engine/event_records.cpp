/*
 * Builds binary messages as byte strings, one builder function per message kind. Each builder
 * takes from Begin a string that already starts with the record's total size, then appends the
 * remaining fields through a WireWriter in layout order. No state is shared between calls, and the
 * caller owns the returned string. The fields appended must add up to the size announced at the
 * start.
 */
#include "engine/event_records.h"

#include "platform/wire.h"

namespace varn::records {

namespace {
// The size goes in first, so a caller works out the full length, this field included, before
// writing anything else. Reserving it spares the later appends a reallocation.
std::string Begin(uint32_t size) {
    std::string out;
    out.reserve(size);
    WireWriter(out).u32(size);
    return out;
}
}  // namespace

std::string IncomingCall(int32_t node, std::string_view calledNumber, std::string_view secondNumber,
                         int32_t callAttribute, std::string_view root) {
    std::string out = Begin(kIncomingCallSize);
    WireWriter(out)
        .i32(node)
        .fixedText(calledNumber, 65)
        .zeros(4)
        .fixedText(secondNumber, 33)
        .zeros(4)
        .i32(callAttribute)
        .fixedText(root, 33)
        .zeros(4);
    return out;
}

std::string Aon(int32_t node, std::string_view aon) {
    std::string out = Begin(kAonSize);
    WireWriter(out).i32(node).fixedText(aon, 32).zeros(5);
    return out;
}

std::string Digit(int32_t node, int32_t value, int32_t kind) {
    std::string out = Begin(kDigitSize);
    WireWriter(out).i32(node).i32(value).i32(kind).u8(0);
    return out;
}

std::string Node(int32_t node, int32_t value, bool commandsPending) {
    std::string out = Begin(kNodeSize);
    WireWriter(out).i32(node).i32(value).u8(commandsPending ? 1 : 0);
    return out;
}

std::string Value(int32_t node, int32_t value) {
    std::string out = Begin(kValueSize);
    WireWriter(out).i32(node).i32(value);
    return out;
}

std::string Voice(int32_t node, int32_t value, std::string_view data, uint8_t flag) {
    std::string out = Begin(kVoiceSize);
    WireWriter w(out);
    w.i32(node).i32(value);
    for (size_t i = 0; i < 32; ++i) {
        uint16_t v = i == 0 ? 65535 : 0;
        // A pair is read when both its bytes are present: with 3 bytes of data, pair 0 is taken
        // and pair 1, which needs 4, stays 0. The low byte comes first, so 0x34 0x12 gives 0x1234;
        // the uint8_t casts keep bytes above 127 from turning negative.
        if (data.size() >= 2 * i + 2)
            v = static_cast<uint16_t>(static_cast<uint8_t>(data[2 * i]) + 256 * static_cast<uint8_t>(data[2 * i + 1]));
        w.u16(v);
    }
    w.u8(flag);
    return out;
}

std::string Number(int32_t node, std::string_view number) {
    const std::string_view cut = number.substr(0, kNumberMax);
    std::string out = Begin(kNumberSize);
    WireWriter(out).i32(node).fixedText(cut, kNumberMax + 1).u32(static_cast<uint32_t>(cut.size()));
    return out;
}

std::string ExtData(int32_t node, int32_t type, int32_t value, int32_t secondValue, std::string_view data) {
    const uint32_t size = kExtDataHeader + static_cast<uint32_t>(data.size());
    std::string out = Begin(size);
    WireWriter(out)
        .i32(node)
        .i32(type)
        .i32(value)
        .u32(kExtDataHeader)
        .u32(static_cast<uint32_t>(data.size()))
        .i32(secondValue)
        .bytes(data);
    return out;
}

std::string Conference(int32_t conference, bool closed, std::span<const int32_t> members) {
    // Three members add 12 bytes to the header. The header size written after the count is also
    // the offset of the first member.
    const uint32_t size = kConferenceHeader + 4 * static_cast<uint32_t>(members.size());
    std::string out = Begin(size);
    WireWriter w(out);
    w.i32(conference).u8(closed ? 1 : 0).u32(static_cast<uint32_t>(members.size())).u32(kConferenceHeader);
    for (int32_t m : members) w.i32(m);
    return out;
}

std::string Timer(uint32_t timerID, uint32_t fireCount) {
    std::string out = Begin(kTimerSize);
    WireWriter(out).u32(timerID).u32(fireCount);
    return out;
}

std::string Recording(int32_t node, int32_t first, int32_t second) {
    std::string out = Begin(kRecordingSize);
    WireWriter(out).i32(node).i32(0).i32(first).i32(second);
    return out;
}

}  // namespace varn::records
