// Text helpers that write into the caller's buffer: the main thread builds its trace lines with
// them on the stack, with no allocation for a line of the usual length.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text_format.h"

namespace varn {

// A buffer of this size holds almost every line.
inline constexpr size_t kFormatSmall = 512;

// Format's text, in `small` (`size` bytes) when it fits there, else written to `large`; the text
// lives as long as both do.
std::string_view VFormatInto(char* small, size_t size, std::string& large, const char* format, va_list args)
    __attribute__((format(VARN_PRINTF_FORMAT, 4, 0)));

// HexText's digits written at `out` (2 * bytes.size() of them); the end of what it wrote.
char* HexInto(char* out, std::string_view bytes);

}  // namespace varn
