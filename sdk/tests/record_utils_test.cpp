/*
 * Tests the helpers that initialise, check and copy records led by a 32-bit size covering the
 * whole record. Record builds the inputs with a visible fill byte, so the assertions can tell
 * copied bytes from untouched ones. The helpers return 0 on success and 1 on refusal.
 */
#include "sdk/record_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace varn {
namespace {

// Needs size of at least 4, because the size field overwrites the first fill bytes: Record(8, 'a')
// is the number 8 and then "aaaa".
std::string Record(uint32_t size, char fill) {
    std::string r(size, fill);
    WireWriter tmp(r);
    tmp.patch32(0, size);
    return r;
}

TEST(RecordUtils, InitZeroesAndStoresSize) {
    std::string r(20, 'x');
    int32_t err = -1;
    EXPECT_EQ(InitRecord(r.data(), 20, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(RecordSize(r.data()), 20u);
    EXPECT_EQ(r.substr(4), std::string(16, '\0'));
    EXPECT_EQ(InitRecord(nullptr, 20, &err), 1);
    EXPECT_EQ(err, VARN_ERR_RECORD);
}

TEST(RecordUtils, CheckRequiresPresenceAndSize) {
    std::string r = Record(12, 0);
    int32_t err = -1;
    EXPECT_EQ(CheckRecord(r.data(), 12, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(CheckRecord(r.data(), 13, &err), 1);
    EXPECT_EQ(err, VARN_ERR_RECORD);
    EXPECT_EQ(CheckRecord(nullptr, 4, nullptr), 1);
}

// Of the 40-byte source only 16 - 4 = 12 payload bytes fit, and the size stays 16 so that later
// readers stop at the buffer's end.
TEST(RecordUtils, CopyIntoSmallerNeverClaimsMoreThanItsBuffer) {
    std::string src = Record(40, 'a');
    std::string dst = Record(16, 'b') + std::string(8, 'z');  // the 'z' bytes lie past its buffer
    int32_t err = -1;
    ASSERT_EQ(CopyRecord(src.data(), dst.data(), &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(RecordSize(dst.data()), 16u);
    EXPECT_EQ(dst.substr(4, 12), std::string(12, 'a'));
    EXPECT_EQ(dst.substr(16), std::string(8, 'z'));
}

TEST(RecordUtils, CopyIntoLargerTakesTheSourceSize) {
    std::string src = Record(8, 'a');
    std::string dst = Record(16, 'b');
    ASSERT_EQ(CopyRecord(src.data(), dst.data()), 0);
    EXPECT_EQ(RecordSize(dst.data()), 8u);
    EXPECT_EQ(dst.substr(4, 4), "aaaa");
    EXPECT_EQ(dst.substr(8), std::string(8, 'b'));
}

TEST(RecordUtils, CopyRefusesMissingOrBrokenRecords) {
    std::string good = Record(8, 'a');
    std::string broken = Record(8, 'a');
    // A size of 2 cannot even cover the four-byte size field.
    WireWriter(broken).patch32(0, 2);
    int32_t err = 0;
    EXPECT_EQ(CopyRecord(nullptr, good.data(), &err), 1);
    EXPECT_EQ(err, VARN_ERR_RECORD);
    EXPECT_EQ(CopyRecord(broken.data(), good.data(), &err), 1);
    EXPECT_EQ(RecordSize(good.data()), 8u);
}

TEST(RecordUtils, CopyToBufferReportsTheRequiredLength) {
    const char data[6] = "hello";
    std::array<char, 8> buf{};
    // Capacity going in, required length coming out: the refused call turns 4 into 6, which lets
    // the same call succeed next.
    uint32_t len = 4;
    int32_t err = 0;
    EXPECT_EQ(CopyToBuffer(data, 6, buf.data(), &len, &err), 1);
    EXPECT_EQ(err, VARN_ERR_RECORD);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(CopyToBuffer(data, 6, buf.data(), &len, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(buf.data(), "hello");
    len = 8;
    EXPECT_EQ(CopyToBuffer(data, 6, nullptr, &len, &err), 1);
    EXPECT_EQ(len, 6u);
}

}  // namespace
}  // namespace varn
