/*
 * Compares and converts CP1251 text one byte at a time, using the header's case tables and code
 * point maps. One byte is one character, so case changes keep the length, while the UTF-8
 * conversions may change it.
 */
#include "platform/cp1251.h"

namespace varn::cp1251 {

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = ToUpper(c);
    return r;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = ToLower(c);
    return r;
}

int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned bytes put Cyrillic letters (0xC0 and up) after ASCII; where plain char is
        // signed they would sort first.
        uint8_t x = static_cast<uint8_t>(ToUpper(a[i])), y = static_cast<uint8_t>(ToUpper(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::string ToUtf8(std::string_view s) {
    std::string r;
    r.reserve(s.size() * 2);
    for (char ch : s) {
        char32_t c = ToCodePoint(static_cast<uint8_t>(ch));
        if (c == 0xFFFD) {
            r.push_back('?');
        } else if (c < 0x80) {
            r.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Three-byte form: the euro sign, byte 0x88, is U+20AC and becomes E2 82 AC.
            r.push_back(static_cast<char>(0xE0 | (c >> 12)));
            r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

std::string FromUtf8(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            uint8_t cb = static_cast<uint8_t>(s[i + k]);
            ok = (cb & 0xC0) == 0x80;
            // Each continuation byte adds six bits: D0 9E gives 0x10, then 0x41E, which maps to
            // CP1251 byte 0xCE.
            c = (c << 6) | (cb & 0x3F);
        }
        int out = ok ? FromCodePoint(c) : -1;
        r.push_back(out < 0 ? '?' : static_cast<char>(out));
        // A broken sequence costs one '?' and a single byte, so decoding resumes at the very next
        // byte; a well-formed character without a CP1251 byte is skipped whole.
        i += ok ? len : 1;
    }
    return r;
}

}  // namespace varn::cp1251
