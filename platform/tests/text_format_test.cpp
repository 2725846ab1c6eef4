/*
 * Holds the formatter to the C library's output and checks the hexadecimal and failure-text
 * helpers. Reference formats with vsnprintf into a large buffer and cuts at the same limit as
 * Format, so the two results can be compared directly. Into passes variable arguments on to
 * VFormatInto, which lets a test see whether the text ended up in the caller's buffer or in the
 * string. Forms that the built-in writer refuses are included, so both writers are exercised.
 */
#include "platform/text_format.h"
#include "platform/text_into.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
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
        // The last character differs from the rest, so a wrong cut shows: at 8191 characters the y
        // is kept, at 8192 it is the one byte dropped.
        text.back() = 'y';
        const std::string out = Format("%s", text.c_str());
        EXPECT_EQ(out, text.substr(0, c.expected)) << c.length;
    }
}

std::string Reference(const char* format, ...) __attribute__((format(VARN_PRINTF_FORMAT, 1, 2)));
std::string Reference(const char* format, ...) {
    // Larger than the widest text compared here (a width of 9000), so the cut is made by
    // kFormatLimit below and not by this buffer.
    std::string buffer(20000, '\0');
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    return n < 0 ? std::string() : buffer.substr(0, std::min(static_cast<size_t>(n), kFormatLimit));
}

// Format writes the forms the service uses itself and hands every other one to the C library:
// either way the text is the C library's, byte for byte.
#define EXPECT_AS_PRINTF(...) EXPECT_EQ(Format(__VA_ARGS__), Reference(__VA_ARGS__)) << #__VA_ARGS__

// The macro evaluates its arguments twice, once for each function, so they must have no side
// effects.
TEST(Format, WritesWhatPrintfWrites) {
    const char part[] = {'a', 'b', 'c', 'd'};  // not terminated: only a precision bounds it
    EXPECT_AS_PRINTF("TBLK.OnComPort [Msg=%s, Node=%d]", "msOffline", 7679);
    EXPECT_AS_PRINTF("%d|%d|%d|%d|%i", 0, -1, INT_MAX, INT_MIN, 42);
    // Zeros go between the sign and the digits: %05d of -42 gives -0042.
    EXPECT_AS_PRINTF("[%5d|%-5d|%05d|%+d|% d|%+d|% d|%-+6d|%+06d]", 42, 42, -42, 42, 42, -42, -42, 7, -7);
    // A zero with precision 0 has no digits at all: %.0d gives nothing and %+.0d only the plus
    // sign.
    EXPECT_AS_PRINTF("[%.3d|%.0d|%.0d|%5.3d|%-7.4d|%+.0d|%.5u]", 7, 0, 3, -7, 12, 0, 9u);
    const char* zeroWithPrecision = "[%07.3d|%08.3X]";  // the flag gives way to the precision
    // Blanks fill the width here: 5 becomes four blanks and 005.
    EXPECT_AS_PRINTF(zeroWithPrecision, 5, 0xabu);
    EXPECT_AS_PRINTF("[%u|%u|%x|%X|%08X|%02X|%.2x|%8x|%-8X|%x]", 0u, UINT_MAX, 0xabcdefu, 0xabcdefu, 0xF0000011u,
                     0x5u, 0xau, 255u, 255u, 0u);
    // The arguments arrive as int and are cut to the named type: 200 becomes -56, 300 becomes 44,
    // 40000 becomes -25536 and 70000 becomes 4464.
    EXPECT_AS_PRINTF("[%hhd|%hhu|%hd|%hu|%hhX]", 200, 300, 40000, 70000, 0x1ff);
    EXPECT_AS_PRINTF("[%ld|%lu|%lld|%llu|%llX]", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0x1234567890abcdefULL);
    EXPECT_AS_PRINTF("[%zu|%zd|%jd|%ju|%td|%zx]", SIZE_MAX, static_cast<ptrdiff_t>(-5), INTMAX_MIN, UINTMAX_MAX,
                     static_cast<ptrdiff_t>(-9), static_cast<size_t>(0xbeef));
    EXPECT_AS_PRINTF("[%c|%3c|%-3c|%c]", 'A', 'b', 'c', '\xC0');
    EXPECT_AS_PRINTF("[%s|%8s|%-8s|%.2s|%5.1s|%-5.3s|%.0s|%s]", "text", "text", "text", "text", "text", "text", "x", "");
    EXPECT_AS_PRINTF("[%.*s|%.*s|%.*s]", 2, part, 4, part, 0, part);
    // A negative width from an argument means left-justified, so -6 pads on the right to six; a
    // negative precision counts as none given.
    EXPECT_AS_PRINTF("[%*d|%*d|%-*d|%.*d|%.*d|%*.*s]", 6, 1, -6, 2, 4, 3, 3, 4, -1, 5, 6, 2, "text");
    EXPECT_AS_PRINTF("100%% [%d%%] %%s %%%%", 5);
    // Left to the C library.
    EXPECT_AS_PRINTF("[%f|%.2f|%e|%g]", 1.5, -2.125, 1e10, 0.0001);
    // One refused conversion sends the whole text to vsnprintf, not just that piece.
    EXPECT_AS_PRINTF("[%#x|%#o|%o|%lc|%Lf|%p]", 255u, 8u, 8u, static_cast<wint_t>(L'x'), 1.25L, static_cast<void*>(nullptr));
    const char* volatile none = nullptr;
    EXPECT_AS_PRINTF("[%s|%.3s|%d]", none, none, 9);
    // A width beyond the longest line: left to the C library too, then cut.
    EXPECT_AS_PRINTF("[%-9000d|%d]", 1, 2);
    // The x would come after 8999 blanks, so the cut drops it and leaves the bracket and 8190
    // blanks.
    EXPECT_AS_PRINTF("[%9000s]", "x");
}

// The returned view points into small or large, so both must outlive it.
std::string_view Into(char* small, size_t size, std::string& large, const char* format, ...)
    __attribute__((format(VARN_PRINTF_FORMAT, 4, 5)));
std::string_view Into(char* small, size_t size, std::string& large, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string_view text = VFormatInto(small, size, large, format, args);
    va_end(args);
    return text;
}

// The text is Format's, on the stack when it fits there, whichever of the two writers made it.
TEST(Format, IntoTheCallersBufferWhenItFits) {
    // The formatted text is one longer than length because of the digit 5. At kFormatLimit that
    // digit is what the cut removes.
    struct Case {
        size_t length;  // of the argument
        bool fits;
    } cases[] = {{0, true},     {30, true},   {kFormatSmall - 9, true}, {kFormatSmall + 1, false},
                 {5000, false}, {kFormatLimit, false}, {kFormatLimit + 1, false}};
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        // %.0f of 5.0 writes the same 5 as %d, but the built-in writer does not know f, so the
        // second round takes the vsnprintf path with an equal result.
        for (const bool ours : {true, false}) {  // the service's own writer, then the C library's
            char small[kFormatSmall];
            std::string large;
            const std::string_view out = ours ? Into(small, sizeof small, large, "%s%d", text.c_str(), 5)
                                              : Into(small, sizeof small, large, "%s%.0f", text.c_str(), 5.0);
            EXPECT_EQ(out, Format("%s%d", text.c_str(), 5)) << c.length << ours;
            EXPECT_EQ(out.data(), c.fits ? small : large.data()) << c.length << ours;
            EXPECT_EQ(large.empty(), c.fits) << c.length << ours;
        }
    }
}

TEST(HexDigits, ValuesDigitsAndText) {
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexValue(digits[i]), values[i]) << digits[i];
    // Mostly the neighbours of the three digit ranges, such as / before 0 and : after 9. The
    // explicit length 9 keeps the zero byte in the string.
    for (char c : std::string("gG/:@`\x00\xff ", 9)) EXPECT_EQ(HexValue(c), -1) << int(c);
    for (unsigned v = 0; v < 16; ++v) EXPECT_EQ(HexValue(HexDigit(v)), int(v));
    EXPECT_EQ(HexDigit(0x1A), 'A');  // the low four bits only
    EXPECT_EQ(HexText(std::string("\x00\x01\xAB\xff", 4)), "0001ABFF");
    EXPECT_EQ(HexText(""), "");
    // Two bytes make four characters from out + 1 on; the dashes left at both ends show that
    // nothing else is written, not even a terminator.
    char out[8] = "-------";
    EXPECT_EQ(HexInto(out + 1, std::string("\x0f\xA0", 2)), out + 5);
    EXPECT_EQ(std::string(out), "-0FA0--");
}

TEST(FailureText, WhatThrownTextOrUnknown) {
    // Taking the argument by value turns a string literal into const char*, the type FailureText
    // catches.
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
