/*
 * Keeps a comma text as a list of Name=Value items in their original order, beside an index from
 * the lower-case name to the position of the first item of that name. Look-ups go through the
 * index alone. Set replaces an item in place or appends one, so the stored positions stay right,
 * while the removals shift positions and must rebuild the index before they return.
 */
#include "engine/call_data.h"

#include <charconv>

#include "platform/cp1251.h"
#include "variables/variable_container.h"

namespace varn {

namespace {
std::string_view NameOf(std::string_view item) { return item.substr(0, item.find('=')); }
}  // namespace

tNameValueText::tNameValueText(std::string_view commaText) : items_(ReadListText(commaText)) { Reindex(); }

void tNameValueText::Reindex() {
    index_.clear();
    // try_emplace keeps the first position: with "A=1" and "a=2" the index holds a -> 0, so
    // Get("a") gives "1".
    for (size_t i = 0; i < items_.size(); ++i) index_.try_emplace(cp1251::Lower(NameOf(items_[i])), i);
}

bool tNameValueText::Has(std::string_view name) const { return index_.count(cp1251::Lower(name)) != 0; }

std::string tNameValueText::Get(std::string_view name) const {
    auto it = index_.find(cp1251::Lower(name));
    if (it == index_.end()) return {};
    const std::string& item = items_[it->second];
    // Only the first '=' separates, so "Url=a=b" gives "a=b". An item without '=' gives an empty
    // text, as an absent name does; Has tells the two apart.
    const size_t eq = item.find('=');
    return eq == std::string::npos ? std::string() : item.substr(eq + 1);
}

int64_t tNameValueText::GetNumber(std::string_view name, int64_t fallback) const {
    const std::string v = Get(name);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The number must fill the whole value: "12x" stops the parse early and "+5" or an overflow
    // fails it, and each gives the fallback.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return fallback;
    return out;
}

void tNameValueText::Set(std::string_view name, std::string_view value) {
    std::string item = std::string(name) + "=" + std::string(value);
    auto it = index_.find(cp1251::Lower(name));
    if (it != index_.end()) {
        items_[it->second] = std::move(item);
        return;
    }
    index_.emplace(cp1251::Lower(name), items_.size());
    items_.push_back(std::move(item));
}

void tNameValueText::Remove(std::string_view name) {
    const std::string key = cp1251::Lower(name);
    // Takes out later duplicates too; otherwise Reindex would bring the next item of that name
    // into view.
    std::erase_if(items_, [&](const std::string& item) { return cp1251::Lower(NameOf(item)) == key; });
    Reindex();
}

void tNameValueText::RemovePrefix(std::string_view prefix) {
    const std::string key = cp1251::Lower(prefix);
    std::erase_if(items_, [&](const std::string& item) { return cp1251::Lower(NameOf(item)).rfind(key, 0) == 0; });
    Reindex();
}

std::string tNameValueText::Text() const { return WriteListText(items_); }

}  // namespace varn
