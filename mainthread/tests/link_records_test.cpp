// The link envelope, the registration text, version rules and the workstation list.
#include <gtest/gtest.h>

#include "mainthread/active_rmt_list.h"
#include "mainthread/link_envelope.h"
#include "mainthread/registration_text.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

using namespace varn;

namespace {
// total goes into the header exactly as given, never computed from the bytes that follow, so a
// case can declare a size that differs from the real one. The header is six u32 values, 24 bytes;
// pad puts zero bytes between it and the block for an offset above 24.
std::string Packet(uint32_t total, uint32_t kind, uint32_t offset, std::string_view afterHeader, size_t pad = 0) {
    std::string p;
    WireWriter(p).u32(total).u32(kind).u32(offset).u32(0).u32(0).u32(0);
    p.append(pad, '\0');
    p.append(afterHeader);
    return p;
}
// The length field counts its own 4 bytes: a one-byte payload gives 5. lengthAdjust falsifies only
// that field, so -2 gives 3, less than the field itself takes. It is 64 bits wide so that
// 0xFFFFFFF0 stays a large positive amount.
std::string Block(std::string_view payload, int64_t lengthAdjust = 0) {
    std::string b;
    WireWriter(b).u32(static_cast<uint32_t>(payload.size() + 4 + lengthAdjust));
    b.append(payload);
    return b;
}
}  // namespace

TEST(LinkEnvelope, WrapsWithHeaderAndBlockLength) {
    std::string packet;
    ASSERT_TRUE(WrapEnvelope(std::string_view("\x1d", 1), packet));
    // 24 bytes of header, 4 of block length and 1 of payload.
    ASSERT_EQ(packet.size(), 29u);
    WireReader r(packet);
    EXPECT_EQ(r.u32(), 29u);
    EXPECT_EQ(r.u32(), kPacketKindSent);
    EXPECT_EQ(r.u32(), 24u);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u32(), 5u);
    EXPECT_EQ(r.u8(), 29);
}

TEST(LinkEnvelope, PayloadOverTheSendBufferIsNotSent) {
    std::string packet = "kept";
    // 32740 + 28 bytes of header and length field fill 32768 exactly; one byte more must fail and
    // leave the caller's string as it was.
    EXPECT_TRUE(WrapEnvelope(std::string(32740, 'x'), packet));
    EXPECT_EQ(packet.size(), 32768u);
    packet = "kept";
    EXPECT_FALSE(WrapEnvelope(std::string(32741, 'x'), packet));
    EXPECT_EQ(packet, "kept");
}

TEST(LinkEnvelope, UnwrapAcceptsOnlyWellFormedPacketsOfTheServerKind) {
    const std::string body = Block("\x1d");
    // An absent payload means the packet must be refused, while an empty string means it is
    // accepted and carries nothing.
    struct Case {
        const char* name;
        std::string packet;
        std::optional<std::string> payload;
    } cases[] = {
        {"well formed", Packet(29, kPacketKindAccepted, 24, body), "\x1d"},
        {"offset beyond the header", Packet(31, kPacketKindAccepted, 26, body, 2), "\x1d"},
        {"empty payload", Packet(28, kPacketKindAccepted, 24, Block("")), ""},
        {"shorter than a header", Packet(29, kPacketKindAccepted, 24, body).substr(0, 23), std::nullopt},
        {"kind of a sent packet", Packet(29, kPacketKindSent, 24, body), std::nullopt},
        {"no data block (offset 24, length 24)", Packet(24, kPacketKindAccepted, 24, ""), std::nullopt},
        {"offset past the packet", Packet(29, kPacketKindAccepted, 4000, body), std::nullopt},
        {"block length below 4", Packet(29, kPacketKindAccepted, 24, Block("\x1d", -2)), std::nullopt},
        {"block running past the packet", Packet(29, kPacketKindAccepted, 24, Block("\x1d", 1)), std::nullopt},
        {"block length field cut", Packet(26, kPacketKindAccepted, 24, "\x05\x00"), std::nullopt},
        {"huge block length", Packet(29, kPacketKindAccepted, 24, Block("\x1d", 0xFFFFFFF0)), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = UnwrapEnvelope(c.packet);
        // Stops at a mismatch, so that the expected payload is present whenever it is dereferenced
        // below.
        ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(std::string(*got), *c.payload) << c.name;
        }
    }
}

TEST(RegistrationText, NewFormatQuotesTheTimeAndLeavesOutEmptyItems) {
    platform::DateTime t{2026, 3, 7, 9, 5, 4, 12};
    // The blank between date and time makes the quotes necessary, and they enclose the whole item,
    // name included. The last field of t is milliseconds, padded to three digits: 12 becomes 012.
    EXPECT_EQ(RegistrationText(false, "2.15.101.0", t),
              "ServiceType=RORUDUZUVUdivozu,NewOper=1,OldOper=-1,ServiceVer=2.15.101.0,"
              "\"TimeMoment=2026/03/07 09:05:04.012\"");
    // Without a version the whole ServiceVer item goes, not just its value.
    EXPECT_EQ(RegistrationText(false, "", t),
              "ServiceType=RORUDUZUVUdivozu,NewOper=1,OldOper=-1,\"TimeMoment=2026/03/07 09:05:04.012\"");
}

TEST(RegistrationText, OldFormatEndsWithTheEmptyItem) {
    // Neither the version nor the time appears in this format, even though both are passed; the
    // closing comma is the separator before an empty last item.
    EXPECT_EQ(RegistrationText(true, "2.15.101.0", {}), "RORUDUZUVUdivozu,1,-1,");
}

TEST(RegistrationText, ListQuoting) {
    // A lone empty item is written as a pair of quotes, but two empty items need only the comma
    // between them. A quote inside an item is doubled.
    struct Case {
        std::vector<std::string> items;
        const char* text;
    } cases[] = {
        {{""}, "\"\""},
        {{"", ""}, ","},
        {{"a b"}, "\"a b\""},
        {{"x,y", "z"}, "\"x,y\",z"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"tab\there"}, "\"tab\there\""},
        {{std::string("\xD2\xE5\xEB")}, "\xD2\xE5\xEB"},  // CP1251 letters need no quotes
    };
    for (const Case& c : cases) EXPECT_EQ(CommaList(c.items), c.text);
}

TEST(ServerVersion, TextAndCompatibility) {
    // The first number sits in the top byte, the last in the low byte and the middle one in the 16
    // bits between, which is why 300 fits there below.
    const uint32_t program = (2u << 24) + (15u << 8) + 101;
    EXPECT_EQ(ProgramVersion(), program);
    EXPECT_EQ(VersionText(program), "2.15.101");
    // Only the last number may differ; a different middle number is refused even when the last one
    // matches.
    EXPECT_TRUE(VersionsCompatible((2u << 24) + (15u << 8) + 7, program));
    EXPECT_FALSE(VersionsCompatible((2u << 24) + (16u << 8) + 101, program));
    EXPECT_EQ(VersionText((3u << 24) + (300u << 8) + 255), "3.300.255");
}

TEST(ServerVersion, RegistrationResultTexts) {
    EXPECT_EQ(RegistrationResultText(5), "Зарегистрирован"_cp1251);
    EXPECT_EQ(RegistrationResultText(-13), "Некорректные параметры регистрации!"_cp1251);
    EXPECT_EQ(RegistrationResultText(-5), std::string("Неизвестная ошибка регистрации. Код "_cp1251) + "-5");
}

TEST(ActiveRMTList, KeepsRecordsAfterTheCodeByte) {
    TActiveRMTList list;
    EXPECT_TRUE(list.IsValid());
    EXPECT_EQ(list.Count(), 0u);
    std::string payload(1, char(141));
    for (int32_t id : {11, 22}) {
        std::string rec;
        WireWriter(rec).i32(id);
        // The identifier takes the first 4 bytes of a record, and filler brings it to the fixed
        // 128.
        rec.resize(128, 'r');
        payload += rec;
    }
    list.Update(std::move(payload));
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(WireReader(list.RecordByIndex(1), 4).i32(), 22);
    EXPECT_NE(list.RecordByID(22), nullptr);
    EXPECT_EQ(list.RecordByID(33), nullptr);
    EXPECT_EQ(list.RecordByIndex(2), nullptr);

    // 130 bytes after the code is one record and 2 bytes over, so the entire update is refused,
    // including the record that would fit.
    list.Update(std::string(1 + 130, 'x'));  // not a whole number of records
    EXPECT_FALSE(list.IsValid());
    EXPECT_EQ(list.RecordByIndex(0), nullptr);
    // Four 'x' bytes read as this identifier, so a search that ignored the invalid state would
    // find a match.
    EXPECT_EQ(list.RecordByID(0x78787878), nullptr);

    // The code byte alone is a valid empty list, and it also ends the invalid state left by the
    // previous update.
    list.Update(std::string(1, char(141)));
    EXPECT_TRUE(list.IsValid());
    EXPECT_EQ(list.Count(), 0u);
}
