/*
 * Converts between a comma list text and its items. The reader walks one index through the text,
 * taking a quoted or a bare item and then the separators behind it; the writer adds quotes where
 * the reader would otherwise split.
 */
#include "platform/list_text.h"

namespace varn {
namespace {

bool IsBlankOrControl(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 1 && b <= ' ';
}

bool NeedsQuotes(std::string_view item) {
    for (char c : item) {
        // Unsigned, so that bytes from 128 up do not compare as negative and pass for control
        // characters.
        auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || c == ',' || c == '"') return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> ReadListText(std::string_view text) {
    text = text.substr(0, text.find('\0'));  // a zero byte ends the text
    std::vector<std::string> items;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsBlankOrControl(text[i])) ++i;
    while (i < n) {
        std::string item;
        if (text[i] == '"') {
            ++i;
            // An item whose closing quote is absent runs to the end of the text.
            while (i < n) {
                if (text[i] == '"') {
                    // A doubled quote is data: "a""b" in quotes reads as a"b.
                    if (i + 1 < n && text[i + 1] == '"') {
                        item.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;  // closing quote
                    break;
                }
                item.push_back(text[i++]);
            }
        } else {
            size_t start = i;
            while (i < n && !IsBlankOrControl(text[i]) && text[i] != ',') ++i;
            item.assign(text.substr(start, i - start));
        }
        items.push_back(std::move(item));
        while (i < n && IsBlankOrControl(text[i])) ++i;
        // Blanks alone also separate, so "a b" gives two items. At most one comma is consumed per
        // item: "a,,b" gives a, an empty item and b, and a comma as the last character adds an
        // empty item.
        if (i < n && text[i] == ',') {
            if (i + 1 == n) items.emplace_back();
            ++i;
            while (i < n && IsBlankOrControl(text[i])) ++i;
        }
    }
    return items;
}

std::string WriteListText(const std::vector<std::string>& items) {
    std::string out;
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out.push_back(',');
        const std::string& item = items[k];
        if (!NeedsQuotes(item)) {
            out += item;
            continue;
        }
        out.push_back('"');
        for (char c : item) {
            // Doubling matches the reader: d"e is written as "d""e".
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    return out;
}

}  // namespace varn
