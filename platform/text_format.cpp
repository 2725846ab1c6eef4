#include "platform/text_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace varn {

std::string Format(const char* format, ...) {
    char small[512];  // most lines fit: one formatting pass, no allocation beyond the result
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n >= 0) {
        const size_t length = std::min(static_cast<size_t>(n), kFormatLimit);
        if (static_cast<size_t>(n) < sizeof small) {
            out.assign(small, length);
        } else {
            out.resize(static_cast<size_t>(n));
            std::vsnprintf(out.data(), out.size() + 1, format, again);
            out.resize(length);
        }
    }
    va_end(again);
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string HexText(std::string_view bytes) {
    std::string s(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        s[2 * i] = HexDigit(b >> 4);
        s[2 * i + 1] = HexDigit(b);
    }
    return s;
}

std::string FailureText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const char* x) {
        return x;
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace varn
