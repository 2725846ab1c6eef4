/*
 * Splits one line of script text into tokens and turns tokens into integers or millisecond
 * durations. The number parsers report bad input as an empty optional, while the tokenizer returns
 * false. The duration parser works on a token list and a caller-held index, so one value may span
 * two tokens.
 */
#include "script_text.h"

#include <charconv>
#include <cmath>

namespace varn::sim {

bool Tokenize(std::string_view line, std::vector<std::string>& out) {
    out.clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        // A # starts a comment only where a token would begin; inside a token, as in a#b, it is
        // kept.
        if (c == '#') break;
        std::string tok;
        bool quoted = false;
        while (i < line.size()) {
            c = line[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
            // Quotes toggle mid-token and are dropped, so a"b c"d gives the single token ab cd,
            // and "" gives an empty token.
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (quoted && c == '\\' && i + 1 < line.size()) {
                tok.push_back(line[i + 1]);
                i += 2;
                continue;
            }
            tok.push_back(c);
            ++i;
        }
        // An unclosed quote fails the line, but tokens completed before it stay in out.
        if (quoted) return false;
        out.push_back(std::move(tok));
    }
    return true;
}

std::optional<int64_t> ParseInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // Catches a lone sign; a bare 0x stays decimal and fails below on the leftover x.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The 2^62 cap keeps both the cast and the negation within int64_t.
    if (ec != std::errc() || p != s.data() + s.size() || v > (uint64_t(1) << 62)) return std::nullopt;
    return neg ? -int64_t(v) : int64_t(v);
}

std::optional<int64_t> ParseDurationMs(const std::vector<std::string>& t, size_t& i) {
    if (i >= t.size()) return std::nullopt;
    std::string_view s = t[i];
    size_t numEnd = 0;
    while (numEnd < s.size() && ((s[numEnd] >= '0' && s[numEnd] <= '9') || s[numEnd] == '.')) ++numEnd;
    if (numEnd == 0) return std::nullopt;
    double value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + numEnd, value);
    if (ec != std::errc() || p != s.data() + numEnd || !std::isfinite(value) || value > 1e7) return std::nullopt;
    std::string_view unit = s.substr(numEnd);
    size_t used = 1;
    // A separate unit is consumed only if recognised, so in "5 foo" the second token is left for
    // the caller.
    if (unit.empty() && i + 1 < t.size() && (t[i + 1] == "s" || t[i + 1] == "sec" || t[i + 1] == "ms")) {
        unit = t[i + 1];
        used = 2;
    }
    double ms;
    // No unit means seconds: 1.5 gives 1500, and 250ms gives 250.
    if (unit.empty() || unit == "s" || unit == "sec") ms = value * 1000;
    else if (unit == "ms") ms = value;
    else return std::nullopt;
    // The index moves only on success, so after a failure the caller still points at the same
    // token.
    i += used;
    return int64_t(std::llround(ms));
}

}  // namespace varn::sim
