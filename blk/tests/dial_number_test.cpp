/*
 * Checks how a dialled number is split into the parts P, C, T and N, how a rule text puts them
 * together again, and how long dialling may take. A rule is a template of part letters followed by
 * comma-separated items such as N=(1-2) that cut or prefix a part. SplitDialNumber and
 * ApplyPartRule are tested alone as well as through ConvertDialNumber. The calling number texts
 * behind A0 to A9 come from a SystemParamBlock, which has to be filled first.
 */
#include <gtest/gtest.h>

#include <random>

#include "blk/blk.h"
#include "blk/chanel_handler.h"
#include "blk/dial_number.h"
#include "blk/hardware_packets.h"
#include "blk/system_param_block.h"
#include "handler_harness.h"

using namespace varn;

namespace {

// Calling number texts 0..9 sit in 9-byte counted slots from byte 883.
void FillAonTexts(SystemParamBlock& p) {
    std::string block(SystemParamBlock::kSize, '\0');
    // Writes a count byte and then the text, so a slot holds at most 8 characters; slot 9 is
    // filled to that limit. The replaced range is as long as the text, which keeps the block at
    // kSize.
    auto put = [&block](int slot, std::string_view text) {
        block[883 + 9 * slot] = static_cast<char>(text.size());
        block.replace(883 + 9 * slot + 1, text.size(), text);
    };
    put(0, "4950000");
    put(3, " 7123 ");
    put(9, "12345678");
    p.Replace(block);
}

}  // namespace

TEST(ConvertDialNumber, Rules) {
    SystemParamBlock params;
    FillAonTexts(params);
    // For "CN,C=(2-3)" the parts are C=495 and N=1234567; characters 2 to 3 of C are 95, which
    // gives 951234567. A repeated letter works on the part as already cut: with "NN,N=(2-)" the
    // first N gives 234567 and the second 34567. An F item takes effect without an F in the
    // template: "N,F=(-2)" turns 1234567 into 123456.
    struct Case {
        const char* aon;
        const char* number;
        const char* rule;
        const char* expected;
    } cases[] = {
        {"", "8(495)1234567", "-", ""},
        {"", "8(495)1234567", " - ", ""},
        {"", "8(495)1234567", "", "84951234567"},
        {"", " 8(495)123-45-67 ", "   ", "84951234567"},
        {"", "8(495)1234567", "PCN", "84951234567"},
        {"", "8(495)1234567", "CN,C=(2-3)", "951234567"},
        {"", "8(495)1234567", "PCN,P=9", "94951234567"},
        {"", "8(49624)12345", "P-C-T-N", "84962412345"},
        {"", "8(49624)12345", "T", "24"},
        {"", "84951234567", "P:N", "84951234567"},
        {"", "84951234567", "C", ""},
        {"", "(495)123", "C,", "49"},
        {"", "(495)123", "T/N", "5123"},
        {"", "810(44)2071234567", "P,P=(2-3)", "10"},
        {"", "810(44)2071234567", "CN", "442071234567"},
        {"", "8(495)1234567", "NN,N=(2-)", "23456734567"},  // a letter used twice is converted twice
        {"", "1234567", "N,N=9w(1-2)", "9w12"},
        {"", "1234567", "N,F=(-2)", "123456"},
        {"", "1234567", "N,n=(3)", "12345"},
        {"", "1234567", "N,N=(5-2)", "456"},
        {"", "1234567", "N,N=()", ""},
        {"", "1234567", "N,N=(4-)", "4567"},
        {"", "1234567", "N,N=(1-3),N=(4-)", "123"},  // the first item of a name counts
        {"5550001", "1234567", "AN", "55500011234567"},
        {"5550001", "1234567", "A,A=(-3)", "55500"},
        {"5550001", "1234567", "A0N", "49500001234567"},
        {"5550001", "1234567", "A3", "7123"},
        {"5550001", "1234567", "A9", "12345678"},
        {"5550001", "1234567", "A5N", "1234567"},  // an empty slot gives an empty calling number
        {"", "1234567", "pcn", ""},                 // lower-case letters are skipped
        {"", "8(495)1234567", "\"C,N\",C=7", "71234567"},  // a quoted template holds a comma
        {"", "8(495)1234567", "\"CN\"\"\",N=(1-2)", "49512"},
        {"", "8(495)1234567", "N\tC=1,N=(1-2)", "12"},  // a control character ends an item
        {"", "8(495)1234567", "N\x01,N=(1-2)", "12"},
        {"", "8(495)1234567", "N,N=(1-2)\r\n", "12"},
        {"", "8(495)1234567", "N, N = (1 - 2)", "12"},  // blanks are removed first
        {"", "ab#*/\\W-w", "", "ab#*/\\Ww"},
        {"", "", "PCN", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertDialNumber(params, c.aon, c.number, c.rule), c.expected)
            << "number \"" << c.number << "\" rule \"" << c.rule << "\"";
}

TEST(ConvertDialNumber, SplitAndPartRules) {
    struct Split {
        const char* number;
        const char *p, *c, *t, *n;
    } splits[] = {
        {"8(495)1234567", "8", "495", "", "1234567"},
        {"8(49624)12345", "8", "496", "24", "12345"},
        {"84951234567", "8", "", "", "4951234567"},
        {"(495)123", "", "49", "5", "123"},
        {"810(44)20", "810", "44", "", "20"},
        {"81044", "810", "", "", "44"},
        {"xyz", "", "", "", ""},
    };
    for (const auto& s : splits) {
        DialNumberParts p = SplitDialNumber(s.number);
        EXPECT_EQ(p.P, s.p) << s.number;
        EXPECT_EQ(p.C, s.c) << s.number;
        EXPECT_EQ(p.T, s.t) << s.number;
        EXPECT_EQ(p.N, s.n) << s.number;
    }
    // (-3) ends at the third character from the back, so two are lost. When the start is larger
    // than the end, both count from the back: (5-2) gives 456, which stops at the second-last
    // character. An unreadable bound falls back to the start or end of the part, so (x-3) equals
    // (1-3), and a start too large for 32 bits gives the same 4 as (1-1) would.
    struct Rule {
        const char* rule;
        const char* expected;
    } rules[] = {
        {"(1-3)", "495"},   {"(4-)", "1234567"}, {"(-3)", "49512345"}, {"(3)", "49512345"},
        {"(5-2)", "456"},   {"()", ""},          {"9w(1-2)", "9w49"},   {"  ", "4951234567"},
        {"(x-3)", "495"},   {"(2-x)", "951234567"}, {"(1-3", "495"},   {"W\\?", ""},
        {"(-20)", ""},      {"(30-1)", "4951234567"}, {"(99999999999-1)", "4"},
    };
    for (const auto& r : rules) EXPECT_EQ(ApplyPartRule("4951234567", r.rule), r.expected) << r.rule;
    EXPECT_EQ(DialCharsOnly("8(495) 12-3#*/\\AaGgHhWwx"), "8495123#*/\\AaGgWw");
}

// 12000 is the floor, reached by the empty text and by a single digit. The bytes 85 and 8F around
// the digits 01 02 03 raise the result from 14000 to 34000.
TEST(DialTimeOut, PerDigitTimesAndPauses) {
    struct Case {
        int32_t flags;
        std::string encoded;
        int32_t expected;
    } cases[] = {
        {0x20, test::Hex("01 02 03"), 14000},
        {0x00, test::Hex("01 02 03 04 05 06"), 12000},
        {0x20, "", 12000},
        {0x20, test::Hex("01"), 12000},                       // raised to the minimum
        {0x20, test::Hex("01 02 2A 03 04 23 05"), 14800},
        {0x20, test::Hex("85 01 02 03 8F"), 34000},
    };
    for (const auto& c : cases) EXPECT_EQ(DialTimeOut(c.flags, c.encoded), c.expected) << test::ToHex(c.encoded);
}

TEST(ConvertDialNumber, GarbageRulesAndNumbers) {
    SystemParamBlock params;
    std::string block(SystemParamBlock::kSize, '\xFF');  // every calling number slot claims 255 characters
    params.Replace(block);
    // The fixed seed makes the 2000 rules the same on each run with one library, so a failing rule
    // can be reproduced.
    std::mt19937 rng(7);
    // The literal is split after \xFF because a hex escape takes in all hex digits that follow,
    // and the next character, a, is one.
    const std::string alphabet = "APCTNF0123456789(),-=\"\x01\t \xFF" "aw#*/\\.";
    for (int i = 0; i < 2000; ++i) {
        std::string rule, number;
        for (int k = rng() % 40; k > 0; --k) rule += alphabet[rng() % alphabet.size()];
        for (int k = rng() % 30; k > 0; --k) number += alphabet[rng() % alphabet.size()];
        std::string out = ConvertDialNumber(params, number, number, rule);
        EXPECT_LE(out.size(), 40u * (2 * 100 + 40)) << rule;
    }
    // A calling number slot never reads past its 9 bytes.
    EXPECT_EQ(ConvertDialNumber(params, "", "", "A9"), std::string(8, '\xFF'));
}
