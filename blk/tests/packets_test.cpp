/*
 * Checks the byte forms exchanged with the hardware: dial text turned into codes and back, the
 * prefixes put before a number, and the layout of each command. These are plain functions, so the
 * tests are tables of input and expected bytes. The last two tests cover SendToBlk, which hands a
 * finished message to the link sender and traces it if it starts with byte 8.
 */
#include <gtest/gtest.h>

#include "blk/hardware_packets.h"
#include "blk/send_to_blk.h"
#include "blk_test_support.h"

using namespace varn;
using varn::test::Bytes;
using varn::test::Le32;

// A stateful conversion: the code for '0' depends on the raw bytes before it. In "0/2A0/230" the
// first zero gives 0, /2A switches the mode so the next gives 10, and /23 switches it back, so the
// last gives 0 again. An escape takes at most two hex digits, which is why that zero is not part
// of it.
TEST(EncodeDialString, FollowsTheDigitAndEscapeRules) {
    struct Case {
        const char* text;
        // A std::string, because the expected bytes may contain zeros that would end a C string
        // early.
        std::string bytes;
    } cases[] = {
        {"12G5/2A0#", Bytes({1, 2, 0x85, 0x2A, 10, 12})},  // raw 0x2A turns later zeros into 10
        {"0/2A0/230", Bytes({0, 0x2A, 10, 0x23, 0})},      // raw 0x23 turns it back off
        {"*0", Bytes({11, 0})},                            // a plain '*' does not switch the mode
        {"aF9", Bytes({10, 15, 9})},
        {"G", Bytes({0x80})},                              // G without a hex digit after it
        {"GZ1", Bytes({0x80, 1})},
        {"gf", Bytes({0x8F})},
        {"/", ""},                                         // '/' at the end is dropped
        {"/x5", Bytes({5})},                               // no hex digit after '/': only '/' dropped
        {"/5", Bytes({5})},                                // one hex digit
        {"\\ff1", Bytes({0xFF, 1})},                       // backslash works as '/', two digits at most
        {"1-2 (3)W.", Bytes({1, 2, 3})},                   // everything else is dropped
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeDialString(c.text), c.bytes) << c.text;
}

// In the first case 0x11 less 16 is 1, and 0x1A gives 10, which reads as '0'. 0xF0 then opens a
// verbatim run, 0x41 is copied as 'A', the zero byte closes the run and 5 is a plain digit again.
TEST(DecodeDigits, ReducesCodesAndKeepsVerbatimRuns) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {Bytes({0x11, 0x1A, 0xF0, 0x41, 0x00, 0x05}), "10A5"},
        {Bytes({0, 9, 10, 11, 15}), "090BF"},
        {Bytes({16, 29, 30, 31}), "0DBC"},        // 16..29 less 16, 30..31 less 19
        {Bytes({32, 0x7F, 0xEF}), ""},            // anything else is dropped
        {Bytes({0xFF, 'x', 'y'}), "xy"},          // a run without its terminator ends with the bytes
        {Bytes({0xF5}), ""},
        {Bytes({0xF0, 0x00, 0x03}), "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeDigits(c.bytes), c.text) << c.text;
}

TEST(DtmfCodes, MapDialCharacters) {
    const char* chars = "1234567890*#ABCDF";
    const int codes[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A,
                         0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x10, 0x20};
    // The loop stops at the end of chars, so codes must have an entry for each character, in the
    // same order. 'D' and 'F' break the run of codes with 0x10 and 0x20.
    for (int i = 0; chars[i]; ++i) EXPECT_EQ(DtmfCode(chars[i]), codes[i]) << chars[i];
    // Letter case counts here: 'A' has a code, 'a' has none. 'E' has none either, although it lies
    // between 'D' and 'F'.
    for (char c : std::string(".E,wa ")) EXPECT_EQ(DtmfCode(c), -1) << c;
}

// With the flag set the index follows 0x25 as one byte, so -1 becomes 0xFF, and 255, which would
// look the same, gives no prefix. With the flag clear, 0 to 15 are added to 0x40 and 16 to 31 to
// 160, so 16 gives 176; other indexes give nothing.
TEST(DialPrefix, AonPartWithTheEscapeFlagSetAndClear) {
    struct Case {
        int32_t index;
        bool escaped;
        std::string bytes;
    } cases[] = {
        {0, true, Bytes({0x25, 0})},    {7, true, Bytes({0x25, 7})},  {254, true, Bytes({0x25, 254})},
        {255, true, ""},                {-1, true, Bytes({0x25, 0xFF})},               {0, false, Bytes({0x40})},
        {15, false, Bytes({0x4F})},     {16, false, Bytes({176})},    {31, false, Bytes({191})},
        {32, false, ""},                {-1, false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AonPrefix(c.index, c.escaped), c.bytes) << c.index << c.escaped;
}

// Each half of the category is added to 0x50, high half first: 0x1A becomes 0x51, 0x5A. A negative
// category gives no prefix.
TEST(DialPrefix, CategoryPartSplitsTheNibbles) {
    EXPECT_EQ(CategoryPrefix(0), Bytes({0x50, 0x50}));
    EXPECT_EQ(CategoryPrefix(0x1A), Bytes({0x51, 0x5A}));
    EXPECT_EQ(CategoryPrefix(0xFF), Bytes({0x5F, 0x5F}));
    EXPECT_EQ(CategoryPrefix(-1), "");
}

// A command is byte 8, the operation number, then its numbers as 4-byte little-endian values in
// argument order. An optional last argument that is left out adds no byte at all, so the short
// forms of connect and disconnect are one byte shorter.
TEST(CommandPackets, HaveTheirLayouts) {
    struct Case {
        std::string built;
        std::string expected;
    } cases[] = {
        {CmdSeizure(5), Bytes({8, 1}) + Le32(5)},
        {CmdConnect(7, 5, 2), Bytes({8, 2}) + Le32(7) + Le32(5) + Bytes({2})},
        {CmdConnect(7, 5), Bytes({8, 2}) + Le32(7) + Le32(5)},
        {CmdDisconnect(5), Bytes({8, 3}) + Le32(5)},
        {CmdDisconnect(5, 31), Bytes({8, 3}) + Le32(5) + Bytes({31})},
        {CmdHold(300), Bytes({8, 4}) + Le32(300)},
        {CmdRepeatCall(5), Bytes({8, 5}) + Le32(5)},
        {CmdStoreNumber(5, Bytes({0x40, 1, 2})), Bytes({8, 6}) + Le32(5) + Bytes({0x40, 1, 2})},
        {CmdFree(5, 3), Bytes({8, 8}) + Le32(5) + Bytes({3})},
        {CmdCreateConference(5, 9), Bytes({8, 16}) + Le32(5) + Le32(9)},
        {CmdDestroyConference(9), Bytes({8, 17}) + Le32(9)},
        {CmdAddNodeToConference(9, 5), Bytes({8, 19}) + Le32(9) + Le32(5)},
        {CmdAddNodeToConferenceIn(9, 5), Bytes({8, 20}) + Le32(9) + Le32(5)},
        {CmdRemoveNodeFromConference(9, 5), Bytes({8, 21}) + Le32(9) + Le32(5)},
        {CmdConnectVoice(5, 1, Bytes({0x34, 0x12})), Bytes({8, 22}) + Le32(5) + Bytes({1, 0x34, 0x12})},
        {CmdGetNodeStatus(-1), Bytes({8, 25}) + Le32(-1)},
        {CmdModemOperation(5, 4, "ab"), Bytes({8, 32}) + Le32(5) + Bytes({4, 'a', 'b'})},
    };
    // The row number is printed on failure, as the packets themselves are hard to read.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].built, cases[i].expected) << i;
}

TEST(CommandPackets, ExternalVoiceMessageSkipsBadItems) {
    // Commas and blanks both separate items. "x" and the empty item are skipped, and so is -1,
    // while -2 is sent as a number. Of the mode 0x102 just the low byte 0x02 is sent.
    EXPECT_EQ(ExtVoiceMessage(1, 5, 0x102, "3, x,-1 70000,,-2"),
              Bytes({0xD4, 1}) + Le32(5) + Bytes({0x02}) + Le32(3) + Le32(70000) + Le32(-2));
    // Media type 0 without a mode or without a voice list stops after the node.
    EXPECT_EQ(ExtVoiceMessage(0, 5, -1, "3"), Bytes({0xD4, 0}) + Le32(5));
    EXPECT_EQ(ExtVoiceMessage(0, 5, 2, ""), Bytes({0xD4, 0}) + Le32(5));
    EXPECT_EQ(ExtVoiceMessage(0, 5, 2, "4"), Bytes({0xD4, 0}) + Le32(5) + Bytes({2}) + Le32(4));
    // Media type 2 does not stop early: a mode of -1 is written as 0xFF, and an empty list adds
    // nothing after it.
    EXPECT_EQ(ExtVoiceMessage(2, 5, -1, ""), Bytes({0xD4, 2}) + Le32(5) + Bytes({0xFF}));
}

// The traced hex leaves out the leading 8, so 8, 0xAB is shown as AB. Messages that start with 7
// or 0xD4 leave no trace but must still reach the sender.
TEST(SendToBlk, TracesHardwareCommandsOnlyAndSendsEverything) {
    test::BlkRecorder rec;
    SendToBlk(Bytes({8, 1, 5, 0, 0, 0}));
    SendToBlk(Bytes({7, 1, 2, 3}));
    SendToBlk(Bytes({0xD4, 0}));
    SendToBlk(Bytes({8, 0xAB}));
    // Lines around the length the trace builds on the stack.
    for (const size_t n : {247, 248, 249, 1000}) SendToBlk(Bytes({8}) + std::string(n, '\xC5'));
    std::vector<std::string> expected{"SEND2BLK: [Hex=0105000000]", "SEND2BLK: [Hex=AB]"};
    for (const size_t n : {247, 248, 249, 1000}) {
        std::string hex;
        for (size_t i = 0; i < n; ++i) hex += "C5";
        expected.push_back("SEND2BLK: [Hex=" + hex + "]");
    }
    EXPECT_EQ(rec.TracesWith("BLK"), expected);
    auto sent = rec.Sent();
    // Four short messages and four long ones: the untraced ones are counted here too.
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[1], Bytes({7, 1, 2, 3}));
}

TEST(SendToBlk, WithoutALinkSenderTheMessageIsDropped) {
    SetBlkLinkSender(nullptr);
    SendToBlk(Bytes({8, 1, 5, 0, 0, 0}));  // must not crash
    // Created after the send, so an empty list also shows that the message was not kept for a
    // later sender.
    test::BlkRecorder rec;
    EXPECT_TRUE(rec.Sent().empty());
}
