// Layouts of the records the simulator writes, checked byte by byte against the message tables.
#include <gtest/gtest.h>

#include <random>

#include "link_records.h"
#include "platform/cp1251.h"
#include "platform/wire.h"
#include "script_text.h"

using namespace varn;
using namespace varn::sim;

namespace {
// Returns INT32_MIN as the reader's default, a value that none of the expectations here ask for.
int32_t at32(const std::string& s, size_t off) {
    WireReader r(s);
    r.seek(off);
    return r.i32(INT32_MIN);
}
}  // namespace

TEST(CentralSimRecords, EnvelopeAroundPayload) {
    // One payload byte gives 29: a 24-byte header, the 4-byte block length, then the payload. The
    // total at offset 0 counts all 29 bytes, while the block length at 24 counts itself and the
    // payload, hence 5.
    std::string p = WrapEnvelope(std::string(1, char(29)));
    ASSERT_EQ(p.size(), 29u);
    EXPECT_EQ(at32(p, 0), 29);
    EXPECT_EQ(uint32_t(at32(p, 4)), 0x1000000Au);
    EXPECT_EQ(at32(p, 8), 24);
    EXPECT_EQ(p.substr(12, 12), std::string(12, '\0'));
    EXPECT_EQ(at32(p, 24), 5);
    EXPECT_EQ(p[28], char(29));
}

TEST(CentralSimRecords, UnwrapChecksWhatTheServiceSends) {
    std::string good = WrapEnvelope("\x29", kKindFromService);
    Unwrapped u = UnwrapFromService(good);
    EXPECT_TRUE(u.ok);
    EXPECT_TRUE(u.problem.empty());
    EXPECT_EQ(u.payload, "\x29");

    struct Case {
        const char* name;
        std::string packet;
        bool ok;
    };
    // Each broken copy changes one field of the 29-byte packet. Here the block claims 255 bytes
    // from offset 24, which would end at 279.
    std::string overrun = good;
    overrun.replace(24, 4, std::string("\xFF\x00\x00\x00", 4));
    // The block length includes its own four bytes, so 2 is too small even for an empty payload.
    std::string tiny = good;
    tiny.replace(24, 4, std::string("\x02\x00\x00\x00", 4));
    // 0xE8 0x03 reads as 1000, far beyond the 29 bytes.
    std::string offset = good;
    offset.replace(8, 4, std::string("\xE8\x03\x00\x00", 4));
    // A wrong kind is reported but still unwrapped: ok stays true while problem is filled. Callers
    // must therefore look at both fields.
    const Case cases[] = {
        {"shorter than the header", good.substr(0, 10), false},
        {"header only", good.substr(0, 24), false},
        {"block past the packet", overrun, false},
        {"block below 4", tiny, false},
        {"offset past the packet", offset, false},
        {"wrong kind", WrapEnvelope("\x29", kKindToService), true},
    };
    for (const Case& c : cases) {
        Unwrapped x = UnwrapFromService(c.packet);
        EXPECT_EQ(x.ok, c.ok) << c.name;
        EXPECT_FALSE(x.problem.empty()) << c.name;
    }
}

TEST(CentralSimRecords, RegistrationReplyOffsets) {
    RegistrationReply r;
    r.result = -13;
    // Read as a little-endian word these bytes are 0x02000F65: 2 in the top byte, 0x0F = 15, and
    // 0x65 = 101.
    r.block.replace(0, 4, std::string("\x65\x0F\x00\x02", 4));
    r.serviceNumber = 9;
    r.ownId = 0x1234;
    r.defaultAonIndex = 5;
    r.defaultCategory = 2;
    std::string p = RegistrationReplyMessage(r);
    ASSERT_EQ(p.size(), 2093u);
    EXPECT_EQ(p[0], char(101));
    EXPECT_EQ(at32(p, 1), -13);
    EXPECT_EQ(uint32_t(at32(p, 17)), MakeVersion(2, 15, 101));
    EXPECT_EQ(at32(p, 2065), 9);
    EXPECT_EQ(at32(p, 2069), 0x1234);
    EXPECT_EQ(at32(p, 2077), 8);
    // The trailer is located through this offset, which counts from the byte after the message
    // code. A value of 2084 would put its two fields at message offsets 2085 and 2089.
    int32_t trailer = at32(p, 2081);
    EXPECT_EQ(at32(p, 1 + size_t(trailer)), 5);
    EXPECT_EQ(at32(p, 5 + size_t(trailer)), 2);
}

TEST(CentralSimRecords, ChannelRecFields) {
    ChannelDef c;
    c.node = 42;
    c.name = "Тел 42"_cp1251;
    c.type = "ПА"_cp1251;
    c.direction = "двунапр"_cp1251;
    c.rule8 = "N";
    c.texts[5] = "12";
    c.flags = 0x21;
    std::string m = ChannelMessage(c);
    ASSERT_EQ(m.size(), 788u);
    // Drops the message code, so the offsets below are those of the 787-byte record itself.
    std::string rec = m.substr(1);
    EXPECT_EQ(at32(rec, 0), 42);
    // Texts are stored as a length byte and then CP1251 characters, one byte each: "Тел 42" takes
    // 1 + 6 bytes.
    EXPECT_EQ(rec.substr(5, 7), std::string("\x06") + std::string("Тел 42"_cp1251));
    EXPECT_EQ(rec.substr(29, 3), std::string("\x02") + std::string("ПА"_cp1251));
    EXPECT_EQ(uint8_t(rec[40]), 7);
    EXPECT_EQ(rec.substr(70, 2), "\x01N");
    // The literal is split because "\x0212" would be read as one long hex escape.
    EXPECT_EQ(rec.substr(362 + 55, 3), "\x02" "12");
    EXPECT_EQ(at32(rec, 507), 0x21);

    c.name = std::string(40, 'x');  // cut to the 23 characters of its slot
    rec = BuildChannelRec(c);
    EXPECT_EQ(uint8_t(rec[5]), 23);
    // The name slot is one length byte plus 23 characters, 5 to 28, so the type at 29 must survive
    // an overlong name.
    EXPECT_EQ(rec[29], 2);
}

TEST(CentralSimRecords, OwnershipIncomingCallAndList) {
    NodeOwner o;
    o.node = 3;
    o.mode = 1;
    o.owner = 7;
    std::string full = OwnershipReport(o, false), part = OwnershipReport(o, true);
    EXPECT_EQ(full.size(), 36u);
    EXPECT_EQ(part.size(), 18u);
    EXPECT_EQ(at32(full, 18), 18);
    NodeOwner back;
    // The parser takes the record without its message code; the 16-byte view below is too short
    // and must be refused.
    ASSERT_TRUE(ParseNodeOwner(std::string_view(full).substr(1), back));
    EXPECT_EQ(back.owner, 7);
    EXPECT_FALSE(ParseNodeOwner(std::string_view(full).substr(1, 16), back));

    IncomingCall c;
    c.node = 12;
    c.scenario = 77;
    c.aonIndex = 4;
    c.route = "ROUTE-A";
    std::string call = IncomingCallMessage(c);
    ASSERT_EQ(call.size(), 49u);
    EXPECT_EQ(at32(call, 1), 12);
    EXPECT_EQ(at32(call, 5), 4);
    EXPECT_EQ(at32(call, 21), 77);
    EXPECT_EQ(call.substr(33, 8), "\x07ROUTE-A");

    std::vector<uint32_t> words(kNodeCount, 0);
    // Node 7679 is the last in the list: its word starts at 4 + 4 * 7679 = 30720 and ends exactly
    // at 30724.
    words[7679] = 0x1FFFFFFF;
    std::string list = ChannelListMessage(words);
    ASSERT_EQ(list.size(), 30724u);
    EXPECT_EQ(uint32_t(at32(list, 4 + 4 * 7679)), 0x1FFFFFFFu);
}

TEST(CentralSimRecords, RegistrationListText) {
    std::vector<std::string> items;
    // Quotes protect a whole item, a doubled quote inside them stands for one, and the final comma
    // opens a fourth, empty item.
    ASSERT_TRUE(SplitListText("ServiceType=RORUDUZUVUdivozu,\"TimeMoment=2024/01/02 03:04:05.006\",\"a\"\"b\",", items));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[1], "TimeMoment=2024/01/02 03:04:05.006");
    EXPECT_EQ(items[2], "a\"b");
    EXPECT_EQ(items[3], "");
    EXPECT_FALSE(SplitListText("\"open", items));
    // After a closing quote only a separator or the end may follow, so the stray y fails the whole
    // text.
    EXPECT_FALSE(SplitListText("\"x\"y", items));
}

TEST(CentralSimRecords, DigitsAndDurations) {
    // DTMF codes are the digit plus 0x10, except that 0 becomes 0x1A, since 0x10 is taken by D.
    // Dial digits use the plain value, with 0 sent as 0x0A.
    EXPECT_EQ(DtmfDigits("10*#D"), std::string("\x11\x1A\x1B\x1C\x10"));
    EXPECT_EQ(DialDigits("905"), std::string("\x09\x0A\x05"));
    std::vector<std::string> t{"within", "2", "s", "x"};
    size_t i = 1;
    EXPECT_EQ(ParseDurationMs(t, i), 2000);
    // The number and its unit were separate words, so the index moved by two and now points at
    // "x".
    EXPECT_EQ(i, 3u);
    t = {"500ms"};
    i = 0;
    EXPECT_EQ(ParseDurationMs(t, i), 500);
    t = {"soon"};
    i = 0;
    EXPECT_FALSE(ParseDurationMs(t, i));
}

TEST(CentralSimRecords, DescribeSurvivesGarbage) {
    // The fixed seed makes each run produce the same 20000 inputs, so a crash can be repeated. The
    // results are thrown away: surviving the calls is the whole check.
    std::mt19937 rng(7);
    for (int k = 0; k < 20000; ++k) {
        std::string p(1 + rng() % 40, '\0');
        for (char& c : p) c = char(rng());
        // Random first bytes would seldom hit a known message, so every third input gets one of
        // nine codes to reach the decoding behind it.
        if (k % 3 == 0) p[0] = char("\x01\x07\x08\x12\x71\x6D\x0E\x65\x6B"[rng() % 9]);
        (void)Describe(p, k % 2 == 0);
        (void)UnwrapFromService(p);
    }
}
