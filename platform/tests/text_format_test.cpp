#include "platform/text_format.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varn {
namespace {

TEST(Format, FormatsAndCutsAtTheOneLimit) {
    EXPECT_EQ(Format("[Node=%d] %s -> 0x%08X", 7, "OK", 0xF0000011u), "[Node=7] OK -> 0xF0000011");
    EXPECT_EQ(Format("%s", ""), "");
    EXPECT_EQ(Format("%zu of %zu, %lld", size_t{251}, size_t{255}, -5LL), "251 of 255, -5");
    struct Case {
        size_t length;  // of the argument
        size_t expected;
    } cases[] = {
        {511, 511},  // fits the first pass
        {512, 512},
        {5000, 5000},
        {kFormatLimit, kFormatLimit},
        {kFormatLimit + 1, kFormatLimit},
        {70000, kFormatLimit},
    };
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        text.back() = 'y';
        const std::string out = Format("%s", text.c_str());
        EXPECT_EQ(out, text.substr(0, c.expected)) << c.length;
    }
}

TEST(HexDigits, ValuesDigitsAndText) {
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexValue(digits[i]), values[i]) << digits[i];
    for (char c : std::string("gG/:@`\x00\xff ", 9)) EXPECT_EQ(HexValue(c), -1) << int(c);
    for (unsigned v = 0; v < 16; ++v) EXPECT_EQ(HexValue(HexDigit(v)), int(v));
    EXPECT_EQ(HexDigit(0x1A), 'A');  // the low four bits only
    EXPECT_EQ(HexText(std::string("\x00\x01\xAB\xff", 4)), "0001ABFF");
    EXPECT_EQ(HexText(""), "");
}

TEST(FailureText, WhatThrownTextOrUnknown) {
    auto text = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return FailureText(std::current_exception());
        }
    };
    EXPECT_EQ(text(std::runtime_error("channel 13 refused")), "channel 13 refused");
    EXPECT_EQ(text("cfg text refused"), "cfg text refused");
    EXPECT_EQ(text(42), "unknown failure");
}

}  // namespace
}  // namespace varn
