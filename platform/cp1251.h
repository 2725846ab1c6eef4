// Windows-1251 text: the encoding of every wire, file and library call of the service.
// Sources are UTF-8; a literal written as "Ошибка"_cp1251 becomes CP1251 bytes at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varn::cp1251 {

// Unicode code points of the bytes 0x80 to 0xBF (0x98 is unassigned).
inline constexpr std::array<char32_t, 64> kHighTable = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Code point of one CP1251 byte (U+FFFD for the unassigned 0x98).
constexpr char32_t ToCodePoint(uint8_t b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    char32_t c = kHighTable[b - 0x80];
    return c ? c : 0xFFFD;
}

// CP1251 byte of a code point; -1 when the code point has none.
constexpr int FromCodePoint(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    if (c >= 0x0410 && c <= 0x044F) return static_cast<int>(0xC0 + (c - 0x0410));
    for (int i = 0; i < 64; ++i)
        if (kHighTable[i] == c && c != 0) return 0x80 + i;
    return -1;
}

namespace detail {
constexpr char32_t UpperCodePoint(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
    if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
    if (c == 0x0491) return 0x0490;
    return c;
}
constexpr char32_t LowerCodePoint(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
    if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
    if (c == 0x0490) return 0x0491;
    return c;
}
template <char32_t (*Map)(char32_t)>
constexpr std::array<uint8_t, 256> MakeCaseTable() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int m = FromCodePoint(Map(ToCodePoint(static_cast<uint8_t>(b))));
        t[b] = static_cast<uint8_t>(m < 0 || b == 0x98 ? b : m);
    }
    return t;
}
inline constexpr auto kUpper = MakeCaseTable<UpperCodePoint>();
inline constexpr auto kLower = MakeCaseTable<LowerCodePoint>();
}  // namespace detail

constexpr char ToUpper(char c) { return static_cast<char>(detail::kUpper[static_cast<uint8_t>(c)]); }
constexpr char ToLower(char c) { return static_cast<char>(detail::kLower[static_cast<uint8_t>(c)]); }

std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
// Comparisons without regard to letter case, Cyrillic included.
bool EqualsNoCase(std::string_view a, std::string_view b);
int CompareNoCase(std::string_view a, std::string_view b);  // <0, 0, >0 like strcmp

// Runtime conversions for text that leaves for a UTF-8 terminal or comes from one.
// Bytes with no counterpart become '?'.
std::string ToUtf8(std::string_view cp1251);
std::string FromUtf8(std::string_view utf8);

// Compile-time UTF-8 to CP1251 conversion of a literal; a character with no CP1251 byte
// or broken UTF-8 is a compile error.
template <size_t N>
struct Literal {
    char data[N]{};
    size_t size = 0;
    consteval Literal(const char (&s)[N]) {
        size_t i = 0;
        while (i + 1 < N) {
            uint8_t b = static_cast<uint8_t>(s[i]);
            char32_t c;
            size_t len;
            if (b < 0x80) { c = b; len = 1; }
            else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
            else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
            else throw "not UTF-8 or outside CP1251";
            if (i + len > N - 1) throw "truncated UTF-8";
            for (size_t k = 1; k < len; ++k) {
                uint8_t cb = static_cast<uint8_t>(s[i + k]);
                if ((cb & 0xC0) != 0x80) throw "broken UTF-8";
                c = (c << 6) | (cb & 0x3F);
            }
            int out = FromCodePoint(c);
            if (out < 0) throw "character has no CP1251 byte";
            data[size++] = static_cast<char>(out);
            i += len;
        }
    }
    constexpr std::string_view view() const { return {data, size}; }
};

}  // namespace varn::cp1251

namespace varn {
// "Текст"_cp1251: a std::string_view of the CP1251 bytes, with static storage.
template <cp1251::Literal L>
constexpr std::string_view operator""_cp1251() {
    return L.view();
}
}  // namespace varn
