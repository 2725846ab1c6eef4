// Text helpers every folder shares: printf-style formatting, hexadecimal digits and the message of
// a caught failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace varn {

// The longest text Format gives, the longest line the log files keep: a longer one is cut there.
inline constexpr size_t kFormatLimit = 8191;

// printf-style formatting, its arguments checked by the compiler; the result is cut at
// kFormatLimit bytes (a malformed format gives an empty text).
// MinGW's C++ runtime formats as C99 says (%zu, %lld), not as the system's own printf does.
#ifdef __MINGW32__
#define VARN_PRINTF_FORMAT gnu_printf
#else
#define VARN_PRINTF_FORMAT printf
#endif
std::string Format(const char* format, ...) __attribute__((format(VARN_PRINTF_FORMAT, 1, 2)));

// The value of a hexadecimal digit of either letter case; -1 for any other character.
int HexValue(char c);
// The upper-case hexadecimal digit of the low four bits of v.
inline char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
// Every byte as two upper-case hexadecimal digits.
std::string HexText(std::string_view bytes);

// The message of a caught failure: what() of a standard exception, the text of a thrown C string,
// "unknown failure" for anything else.
std::string FailureText(std::exception_ptr e);

}  // namespace varn
