/*
 * Writes fields into a string with WireWriter and reads them back with WireReader in the same
 * order, then checks short input, unterminated text and text too long for its field.
 */
#include "platform/wire.h"

#include <gtest/gtest.h>

using varn::WireReader;
using varn::WireWriter;

TEST(Wire, RoundTripOfFieldsInOrder) {
    std::string buf;
    WireWriter w(buf);
    w.u8(7).u16(0x1234).i32(-5).u32(0xA1B2C3D4).f64(1.5).fixedText("abc", 6).zText("zz");
    // The fields lie back to back without padding, 28 bytes in all; zText adds one byte for its
    // terminator.
    ASSERT_EQ(buf.size(), 1u + 2 + 4 + 4 + 8 + 6 + 3);
    EXPECT_EQ(static_cast<uint8_t>(buf[1]), 0x34);  // little-endian

    WireReader r(buf);
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.i32(), -5);
    EXPECT_EQ(r.u32(), 0xA1B2C3D4u);
    EXPECT_EQ(r.f64(), 1.5);
    std::string t, z;
    EXPECT_TRUE(r.fixedText(6, t));
    EXPECT_EQ(t, "abc");
    EXPECT_TRUE(r.zText(z));
    EXPECT_EQ(z, "zz");
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.ok());
}

TEST(Wire, ReadsPastTheEndFailAndStayFailed) {
    const uint8_t b[3] = {1, 2, 3};
    WireReader r(b, sizeof b);
    uint32_t v = 99;
    // Four bytes are wanted and three are there: the read fails as a whole and leaves v as it was.
    EXPECT_FALSE(r.read(v));
    EXPECT_EQ(v, 99u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(42), 42);  // nothing is read after a failure
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Wire, TextWithoutTerminatorIsRefused) {
    const char b[4] = {'a', 'b', 'c', 'd'};
    WireReader r(b, sizeof b);
    std::string s;
    EXPECT_FALSE(r.zText(s));
    WireReader r2(b, sizeof b);
    EXPECT_TRUE(r2.fixedText(4, s));  // a full fixed field keeps all of its bytes
    EXPECT_EQ(s, "abcd");
}

TEST(Wire, FixedTextIsCutSoTheTerminatorFits) {
    std::string buf;
    // Three characters and the terminator fill the four bytes.
    WireWriter(buf).fixedText("abcdef", 4);
    ASSERT_EQ(buf, std::string("abc\0", 4));
}
