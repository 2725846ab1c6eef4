/*
 * Formats printf-style text, turns bytes into hexadecimal and back, and extracts the message of a
 * caught exception. Format hands its arguments to VFormatInto, which first tries FastFormat on the
 * caller's stack buffer. If that gives up, vsnprintf formats the whole text from the start, into
 * the same buffer or, when it is too long, into a string. Each attempt reads its own copy of the
 * argument list, since a refused attempt may already have consumed part of it. Both writers must
 * give the same bytes, so FastFormat refuses a form rather than approximate it.
 */
#include "platform/text_format.h"
#include "platform/text_into.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace varn {

namespace {

// The conversions the service's log and trace lines use (d i u x X c s % with the flags "-0+ ",
// width, precision and the integer length modifiers), written straight into a buffer on the
// stack: the main thread writes a dozen trace lines per call. Run gives the length, or -1 for any
// other form and for a text that does not fit; the caller then formats with vsnprintf.
class FastFormat {
public:
    // The whole buffer is usable for text: no terminator is written, so a text of exactly size
    // bytes still fits.
    FastFormat(char* buffer, size_t size) : begin_(buffer), p_(buffer), end_(buffer + size) {}

    // Copies plain text up to the next % and lets Conversion handle what follows. After -1 the
    // buffer holds a partial text and args is partly consumed, so neither may be used further.
    long Run(const char* f, va_list* args) {
        for (;;) {
            // The positions in locals: stores through a char pointer would otherwise make the
            // compiler reload them for every byte.
            char* p = p_;
            char* const end = end_;
            while (*f != '%') {
                if (*f == '\0') return p - begin_;
                if (p == end) return -1;
                *p++ = *f++;
            }
            // Put and Conversion write at p_, so the local position has to be stored back before
            // either runs.
            p_ = p;
            ++f;
            if (*f == '%') {
                if (!Room(1)) return -1;
                Put("%", 1);
                ++f;
                continue;
            }
            if (!Conversion(f, args)) return -1;
        }
    }

private:
    // Reads one conversion in printf's order: flags, width, precision, length modifier, letter.
    // The order matters for the arguments too, as a * takes its int before the value itself is
    // fetched. On success f stands behind the letter.
    bool Conversion(const char*& f, va_list* args) {
        bool left = false, zero = false, plus = false, space = false;
        for (;; ++f) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else if (*f == '+') plus = true;
            else if (*f == ' ') space = true;
            else break;
        }
        long width = 0;
        if (*f == '*') {
            const int w = va_arg(*args, int);
            if (w < 0) left = true;
            width = w < 0 ? -static_cast<long>(w) : w;
            ++f;
        } else if (!Digits(f, width)) {
            return false;
        }
        // -1 means no precision, which differs from 0: a lone dot gives 0, and then the value 0 is
        // written without digits.
        long precision = -1;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                const int p = va_arg(*args, int);
                precision = p < 0 ? -1 : p;
                ++f;
            } else {
                precision = 0;
                if (!Digits(f, precision)) return false;
            }
        }
        int size = 0;  // -2 hh, -1 h, 0 int, 1 long, 2 long long, 3 size_t, 4 intmax_t, 5 ptrdiff_t
        if (*f == 'h') {
            size = f[1] == 'h' ? -2 : -1;
            f += size == -2 ? 2 : 1;
        } else if (*f == 'l') {
            size = f[1] == 'l' ? 2 : 1;
            f += size;
        } else if (*f == 'z') {
            size = 3, ++f;
        } else if (*f == 'j') {
            size = 4, ++f;
        } else if (*f == 't') {
            size = 5, ++f;
        }
        const char conversion = *f++;
        switch (conversion) {
        case 'd':
        case 'i': {
            long long v = 0;
            switch (size) {
            // Types smaller than int are passed as int, so they are fetched as int and then cut:
            // 200 with hh gives -56.
            case -2: v = static_cast<signed char>(va_arg(*args, int)); break;
            case -1: v = static_cast<short>(va_arg(*args, int)); break;
            case 0: v = va_arg(*args, int); break;
            case 1: v = va_arg(*args, long); break;
            case 2: v = va_arg(*args, long long); break;
            case 3: v = va_arg(*args, std::make_signed_t<size_t>); break;
            case 4: v = va_arg(*args, intmax_t); break;
            default: v = va_arg(*args, ptrdiff_t); break;
            }
            // Negated as unsigned because the smallest long long has no positive counterpart and
            // negating it would overflow.
            const unsigned long long magnitude =
                v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            const char sign = v < 0 ? '-' : plus ? '+' : space ? ' ' : '\0';
            return Integer(magnitude, 10, false, sign, left, zero, width, precision);
        }
        case 'u':
        case 'x':
        case 'X': {
            if (plus || space) return false;
            unsigned long long v = 0;
            switch (size) {
            case -2: v = static_cast<unsigned char>(va_arg(*args, unsigned)); break;
            case -1: v = static_cast<unsigned short>(va_arg(*args, unsigned)); break;
            case 0: v = va_arg(*args, unsigned); break;
            case 1: v = va_arg(*args, unsigned long); break;
            case 2: v = va_arg(*args, unsigned long long); break;
            case 3: v = va_arg(*args, size_t); break;
            case 4: v = va_arg(*args, uintmax_t); break;
            default: v = va_arg(*args, std::make_unsigned_t<ptrdiff_t>); break;
            }
            return Integer(v, conversion == 'u' ? 10 : 16, conversion == 'X', '\0', left, zero, width, precision);
        }
        case 'c': {
            if (size != 0 || plus || space || zero) return false;
            const char c = static_cast<char>(va_arg(*args, int));
            return Padded(&c, 1, left, width);
        }
        case 's': {
            if (size != 0 || plus || space || zero) return false;
            const char* s = va_arg(*args, const char*);
            if (!s) return false;  // the C library's own text for a null pointer
            size_t n = 0;
            if (precision < 0) {
                n = std::strlen(s);
            } else {
                // The text need not end within the precision (a part of a longer buffer).
                const void* end = std::memchr(s, '\0', static_cast<size_t>(precision));
                n = end ? static_cast<size_t>(static_cast<const char*>(end) - s) : static_cast<size_t>(precision);
            }
            return Padded(s, n, left, width);
        }
        // Also reached by a flag not handled above: in %#x the # ends the flag loop and is then
        // taken for the conversion letter. A format that ends after the % comes here as well.
        default:
            return false;
        }
    }

    // A width or precision written in the format; false for one beyond any line (left to vsnprintf).
    static bool Digits(const char*& f, long& value) {
        while (*f >= '0' && *f <= '9') {
            value = value * 10 + (*f++ - '0');
            // Checked after every digit, so value cannot pass 81919 and a long run of digits
            // cannot overflow it.
            if (static_cast<size_t>(value) > kFormatLimit) return false;
        }
        return true;
    }

    // Compares with the space left instead of forming p_ + n, which could point beyond the buffer.
    bool Room(size_t n) const { return n <= static_cast<size_t>(end_ - p_); }
    // Only after Room: the pieces are a few bytes, copied without a library call.
    void Put(const char* s, size_t n) {
        char* p = p_;
        for (size_t i = 0; i < n; ++i) p[i] = s[i];
        p_ = p + n;
    }
    // Needs a preceding Room check just as Put does.
    void Fill(size_t n, char c) {
        char* p = p_;
        for (size_t i = 0; i < n; ++i) p[i] = c;
        p_ = p + n;
    }

    // Room is asked for text and padding together, before the first byte is written.
    bool Padded(const char* text, size_t n, bool left, long width) {
        const size_t pad = width > static_cast<long>(n) ? static_cast<size_t>(width) - n : 0;
        if (!Room(n + pad)) return false;
        if (!left) Fill(pad, ' ');
        Put(text, n);
        if (left) Fill(pad, ' ');
        return true;
    }

    // Lays out blanks, sign, zeros, digits and, when left-justified, trailing blanks. For %05d of
    // -42 there are two digits, the body with its sign is 3 and pad is 2; zeroPad turns that pad
    // into zeros after the sign, giving -0042.
    bool Integer(unsigned long long v, unsigned base, bool upper, char sign, bool left, bool zero, long width,
                 long precision) {
        // The digits are made backwards from the end. The largest 64-bit value has 20 in decimal;
        // zeros asked for by a precision are not stored here but written by Fill.
        char digits[24];
        char* const last = digits + sizeof digits;
        char* d = last;
        if (base == 10) {
            while (v >= 10) {
                *--d = static_cast<char>('0' + v % 10);
                v /= 10;
            }
            // v is 0 here only if the whole value was 0, so just a zero with precision 0 ends up
            // without digits.
            if (v != 0 || precision != 0) *--d = static_cast<char>('0' + v);
        } else {
            const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
            while (v >= 16) {
                *--d = set[v & 15];
                v >>= 4;
            }
            if (v != 0 || precision != 0) *--d = set[v];
        }
        const size_t n = static_cast<size_t>(last - d);
        const size_t zeros = precision > static_cast<long>(n) ? static_cast<size_t>(precision) - n : 0;
        const size_t body = (sign ? 1 : 0) + zeros + n;
        const size_t pad = width > static_cast<long>(body) ? static_cast<size_t>(width) - body : 0;
        if (!Room(body + pad)) return false;
        // Left justification or any given precision switches the zero flag off, and the padding is
        // blank again.
        const bool zeroPad = zero && !left && precision < 0;
        if (!left && !zeroPad) Fill(pad, ' ');
        if (sign) Put(&sign, 1);
        Fill(zeros + (zeroPad ? pad : 0), '0');
        Put(d, n);
        if (left) Fill(pad, ' ');
        return true;
    }

    char* const begin_;
    char* p_;
    char* const end_;
};

}  // namespace

// The view points into small or large and need not be terminated. large is touched only when the
// text does not fit small, which Format relies on. args itself is never read, only copied, and
// ending it stays with the caller.
std::string_view VFormatInto(char* small, size_t size, std::string& large, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const long fast = FastFormat(small, size).Run(format, &again);
    va_end(again);
    if (fast >= 0) return {small, std::min(static_cast<size_t>(fast), kFormatLimit)};
    va_copy(again, args);
    const int n = std::vsnprintf(small, size, format, again);
    va_end(again);
    if (n < 0) return {};
    const size_t length = std::min(static_cast<size_t>(n), kFormatLimit);
    // vsnprintf returns the length without the terminator, so n equal to size has already lost its
    // last character.
    if (static_cast<size_t>(n) < size) return {small, length};
    large.resize(static_cast<size_t>(n));
    va_copy(again, args);
    // The string has room for its terminator behind its n characters, hence the + 1. The full text
    // is written first and cut afterwards: 70000 bytes become 8191.
    std::vsnprintf(large.data(), large.size() + 1, format, again);
    va_end(again);
    large.resize(length);
    return large;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[kFormatSmall];  // most lines fit: no allocation beyond the result
    std::string large;
    const std::string_view text = VFormatInto(small, sizeof small, large, format, args);
    va_end(args);
    // Returning the local string moves it, where building one from the view would copy the long
    // text.
    if (!large.empty()) return large;  // only a text too long for the stack is written there
    return std::string(text);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// out needs room for two characters per byte. No terminator is added; the returned end lets a
// caller go on writing there.
char* HexInto(char* out, std::string_view bytes) {
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        *out++ = HexDigit(b >> 4);
        *out++ = HexDigit(b);
    }
    return out;
}

std::string HexText(std::string_view bytes) {
    std::string s(bytes.size() * 2, '\0');
    HexInto(s.data(), bytes);
    return s;
}

// e must hold an exception, since rethrowing a null pointer is undefined. The text is copied into
// the result inside the handler, while the exception still exists.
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
