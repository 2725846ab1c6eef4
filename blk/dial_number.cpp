/*
 * Builds a channel's dial string from a number and a rule. The rule is split into items, the
 * number into prefix, code, rest of the code and local number; the template, the first item, is
 * then walked letter by letter, and each part it names passes through its own part rule before
 * being appended. The rule F finally reshapes the whole string. The routines keep no state between
 * calls, and the parameter block is read only when the template asks for a stored calling number.
 */
#include "blk/dial_number.h"

#include <array>
#include <charconv>
#include <vector>

#include "blk/handler_registry.h"
#include "blk/system_param_block.h"
#include "platform/cp1251.h"

namespace varn {
namespace {

// Calling number texts 0..9 of the system parameter block: 9-byte counted slots.
constexpr size_t kAonTexts = 883;
// One count byte and up to 8 characters.
constexpr size_t kAonSlot = 9;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What SplitDialNumber keeps of its input: brackets and dashes are still needed to find the code,
// and are removed later by DialCharsOnly. A space or a "+" is lost here.
bool IsNumberChar(char c) {
    return c == '#' || c == '(' || c == ')' || c == '*' || c == '-' || c == '/' || c == '\\' || IsDigit(c) ||
           (c >= 'A' && c <= 'F');
}

bool IsDialChar(char c) {
    return c == '#' || c == '*' || c == '/' || c == '\\' || c == 'W' || c == 'w' || IsDigit(c) ||
           (c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g');
}

// Differs from IsDialChar: a part rule may put in "." but neither a backslash nor a capital W.
bool IsPartRuleChar(char c) {
    return c == '#' || c == '*' || c == '.' || c == '/' || c == 'w' || IsDigit(c) || (c >= 'A' && c <= 'G') ||
           (c >= 'a' && c <= 'g');
}

// A whole decimal number with an optional sign; fallback for anything else.
int64_t NumberOr(std::string_view s, int64_t fallback) {
    // from_chars accepts a minus but no plus, so the plus is taken off by hand. Trailing text as
    // in "12x", or a value beyond int32, gives the fallback.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return fallback;
    return v;
}

// The cast matters where char is signed: CP1251 letters from 0x80 up would be negative and count
// as control characters.
bool IsSpaceOrControl(char c) { return static_cast<uint8_t>(c) <= ' '; }

// Comma-separated items: a quoted item runs to its closing quote ("" stands for one quote); outside
// quotes a control character ends an item as well. A comma at the very end adds an empty item.
std::vector<std::string> SplitItems(std::string_view s) {
    std::vector<std::string> items;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < s.size() && IsSpaceOrControl(s[i])) ++i;
    };
    skipSpace();
    // Each round moves on: an item is empty without quotes only if s[i] is a comma, and that comma
    // is skipped below. So "a,,b" gives three items, the middle one empty.
    while (i < s.size()) {
        std::string item;
        if (s[i] == '"') {
            ++i;
            while (i < s.size()) {
                if (s[i] == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        item.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item.push_back(s[i++]);
            }
        } else {
            size_t start = i;
            while (i < s.size() && static_cast<uint8_t>(s[i]) > ' ' && s[i] != ',') ++i;
            item.assign(s.substr(start, i - start));
        }
        items.push_back(std::move(item));
        skipSpace();
        if (i < s.size() && s[i] == ',') {
            if (i + 1 == s.size()) items.emplace_back();
            ++i;
            skipSpace();
        }
    }
    return items;
}

// The value of the first item "name=value" after the template, name compared without regard to case.
std::string_view PartRuleOf(const std::vector<std::string>& items, char name) {
    // Starts at 1 because item 0 is the template. The result points into items, which must outlive
    // it. A name without a rule gives an empty view, which ApplyPartRule takes as "leave the value
    // as it is".
    for (size_t k = 1; k < items.size(); ++k) {
        std::string_view item = items[k];
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        if (cp1251::EqualsNoCase(item.substr(0, eq), std::string_view(&name, 1))) return item.substr(eq + 1);
    }
    return {};
}

// Characters first..last (from 1) of value, cut to the value.
void AppendRange(std::string& out, std::string_view value, int64_t first, int64_t last) {
    const int64_t len = static_cast<int64_t>(value.size());
    if (first < 1) first = 1;
    if (last > len) last = len;
    if (first > last) return;
    out.append(value.substr(static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1)));
}

// Examples for a value of 10 characters: "3-5" takes characters 3 to 5, "3-" takes 3 to the end,
// and "3" or "-3" takes 1 to 8, the end being counted from the back (10 - 3 + 1). Text that is no
// number counts as 1 for the start and as 0, an open end, for the end.
void AppendSelection(std::string& out, std::string_view value, std::string_view sel) {
    if (sel.empty()) return;
    const int64_t len = static_cast<int64_t>(value.size());
    std::string_view startText, endText = sel;
    if (size_t dash = sel.find('-'); dash != std::string_view::npos) {
        startText = sel.substr(0, dash);
        endText = sel.substr(dash + 1);
    }
    startText = TrimText(startText);
    endText = TrimText(endText);
    int64_t start = NumberOr(startText, 1);
    int64_t end = NumberOr(endText, 0);
    if (end < 0) end = 0;
    if (startText.empty()) {
        start = 1;
        if (end > 0) end = len - end + 1;  // counted from the end of the value
    }
    // An open end becomes 100; AppendRange cuts it to the length of the value.
    if (end == 0) end = 100;
    if (end >= start) AppendRange(out, value, start, end);
    else AppendRange(out, value, len - start + 2, len - end + 1);  // taken backwards from the end
}

}  // namespace

std::string DialCharsOnly(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (IsDialChar(c)) out.push_back(c);
    return out;
}

// Literal characters and selections may be mixed: the rule "8(2-4)" turns "12345" into "8234". An
// empty rule returns the value unfiltered, other characters in a rule are skipped, and a bracket
// left open runs to the end of the rule.
std::string ApplyPartRule(std::string_view value, std::string_view partRule) {
    partRule = TrimText(partRule);
    if (partRule.empty()) return std::string(value);
    std::string out;
    for (size_t i = 0; i < partRule.size(); ++i) {
        char c = partRule[i];
        if (c == '(') {
            size_t close = partRule.find(')', i + 1);
            if (close == std::string_view::npos) close = partRule.size();
            AppendSelection(out, value, partRule.substr(i + 1, close - i - 1));
            i = close;
        } else if (IsPartRuleChar(c)) {
            out.push_back(c);
        }
    }
    return out;
}

// "8(49624)5-12-34" gives P "8", C "496", T "24" and N "51234". Without brackets C and T stay
// empty and everything after the prefix is N.
DialNumberParts SplitDialNumber(std::string_view number) {
    DialNumberParts parts;
    std::string s;
    for (char c : TrimText(number))
        if (IsNumberChar(c)) s.push_back(c);
    if (s.empty()) return parts;
    // Removes the prefix together with anything up to the opening bracket; with no bracket only
    // the prefix goes.
    auto dropThroughBracket = [&s](size_t orFirst) {
        size_t open = s.find('(');
        s.erase(0, open == std::string::npos ? orFirst : open + 1);
    };
    // Tested before the single 8, which would match these numbers too.
    if (s.rfind("810", 0) == 0) {
        parts.P = "810";
        dropThroughBracket(3);
    } else if (s[0] == '8') {
        parts.P = "8";
        dropThroughBracket(1);
    }
    size_t close = s.find(')');
    std::string_view code = close == std::string::npos ? std::string_view{} : TrimText(std::string_view(s).substr(0, close));
    if (code.size() > 3) {
        parts.C = DialCharsOnly(code.substr(0, 3));
        parts.T = DialCharsOnly(code.substr(3));
    } else {
        parts.C = DialCharsOnly(code);
    }
    std::string_view rest = close == std::string::npos ? std::string_view(s) : std::string_view(s).substr(close + 1);
    parts.N = DialCharsOnly(TrimText(rest));
    return parts;
}

// With the rule "PCN,P=9" the number "8(495)123-45-67" becomes "94951234567"; a further item
// "F=(2-)" would cut that to "4951234567". The rule "-" gives an empty string, and an empty rule
// gives just the dial characters of the number.
std::string ConvertDialNumber(const SystemParamBlock& params, std::string_view aonText, std::string_view number,
                              std::string_view rule) {
    if (TrimText(rule) == "-") return {};
    std::string compact;
    compact.reserve(rule.size());
    // Spaces go before the split, so they neither separate items nor survive inside quotes.
    for (char c : rule)
        if (c != ' ') compact.push_back(c);
    std::vector<std::string> items = SplitItems(TrimText(compact));
    if (items.empty()) return DialCharsOnly(TrimText(number));

    std::string_view tmpl = TrimText(items[0]);
    DialNumberParts parts = SplitDialNumber(number);
    std::string aonTexts;  // the calling number texts, read once and only when the template names one
    std::string result;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        std::string* part = nullptr;
        switch (tmpl[i]) {
            case 'A': {
                std::string value;
                if (i + 1 < tmpl.size() && IsDigit(tmpl[i + 1])) {
                    // ++i consumes the digit together with the A. Text d starts at byte d * 9: for
                    // A3 the count is at 27 and the characters are at 28 to 35.
                    size_t d = static_cast<size_t>(tmpl[++i] - '0');
                    if (aonTexts.empty()) aonTexts = params.Read(kAonTexts, 10 * kAonSlot);
                    std::string_view slot = std::string_view(aonTexts).substr(d * kAonSlot, kAonSlot);
                    size_t n = slot.empty() ? 0 : static_cast<uint8_t>(slot[0]);
                    // A count above 8 would reach past the slot.
                    if (n > kAonSlot - 1) n = kAonSlot - 1;
                    value.assign(TrimText(slot.substr(1, n)));
                } else {
                    value.assign(aonText);
                }
                result += ApplyPartRule(value, PartRuleOf(items, 'A'));
                continue;
            }
            case 'P': part = &parts.P; break;
            case 'C': part = &parts.C; break;
            case 'T': part = &parts.T; break;
            case 'N': part = &parts.N; break;
            // Other characters of the template add nothing; literal digits have to come from a
            // part rule.
            default: continue;
        }
        *part = ApplyPartRule(*part, PartRuleOf(items, tmpl[i]));
        // The converted text was stored back into the part, so a letter repeated in the template
        // has its rule applied to the earlier result.
        result += *part;
    }
    return ApplyPartRule(result, PartRuleOf(items, 'F'));
}

}  // namespace varn
