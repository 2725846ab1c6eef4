/*
 * Stores variables as Name=Value strings in five sections and converts them to and from one line
 * of text. A full name is resolved to a section and a key, and the section then searches its list
 * for that key. Writing turns each section's quoted list into hex and joins the results under the
 * section names; reading undoes these layers in reverse order.
 */
#include "variables/variable_container.h"

#include "platform/cp1251.h"
#include "platform/text_format.h"

namespace varn {
namespace {

constexpr std::string_view kUser = "User";

// The name of an entry is the text before its first "="; an entry without one has no name.
bool EntryName(std::string_view entry, std::string_view& name) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    name = entry.substr(0, eq);
    return true;
}

// Name and value of a list item; an item without "=" is all name.
std::pair<std::string_view, std::string_view> SplitItem(std::string_view item) {
    size_t eq = item.find('=');
    // The empty value makes a bare name in a variable list delete that variable, and a bare
    // section name in SetText clear that section.
    if (eq == std::string_view::npos) return {item, {}};
    return {item.substr(0, eq), item.substr(eq + 1)};
}

}  // namespace

// ---- tContainer ----

int tContainer::IndexOf(std::string_view name) const {
    // The first match wins. Entries without "=", which a loaded list can contain, never match, so
    // callers can rely on finding "=" in the entry at the returned index.
    for (size_t k = 0; k < values_.size(); ++k) {
        std::string_view entry;
        if (EntryName(values_[k], entry) && cp1251::EqualsNoCase(entry, name)) return static_cast<int>(k);
    }
    return -1;
}

std::string tContainer::GetValue(std::string_view name) const {
    int k = IndexOf(name);
    if (k < 0) return {};
    const std::string& entry = values_[k];
    return entry.substr(entry.find('=') + 1);
}

void tContainer::SetValue(std::string_view name, std::string_view value) {
    int k = IndexOf(name);
    if (value.empty()) {
        if (k >= 0) values_.erase(values_.begin() + k);
        return;
    }
    if (k >= 0) {
        // Keep the entry's own spelling of the name; only the value changes.
        std::string& entry = values_[k];
        // For a=1 and the new value 3, this cuts the entry to a= and the append makes it a=3.
        entry.resize(entry.find('=') + 1);
        entry.append(value);
        return;
    }
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).push_back('=');
    entry.append(value);
    values_.push_back(std::move(entry));
}

std::string tContainer::GetListText() const { return WriteListText(values_); }

void tContainer::SetListText(std::string_view text) { values_ = ReadListText(text); }

std::string tContainer::GetHexText() const {
    return HexText(GetListText());
}

void tContainer::SetHexText(std::string_view hex) {
    std::string list;
    list.reserve(hex.size() / 2);
    // Testing k + 1 drops an unpaired last digit and copes with an empty text, where size() - 1
    // would wrap around.
    for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        int hi = HexValue(hex[k]);
        int lo = HexValue(hex[k + 1]);
        if (hi < 0 || lo < 0) continue;
        int b = hi * 16 + lo;
        if (b != 0) list.push_back(static_cast<char>(b));
    }
    // Parsing has to wait until decoding is done, since the commas and quotes that delimit entries
    // are hex-coded too.
    SetListText(list);
}

// ---- tVariableContainer ----

tVariableContainer::tVariableContainer()
    : sections_{tContainer("System"), tContainer("InCall"), tContainer("OutCall"), tContainer("User"),
                tContainer("Tar")} {}

std::pair<std::string_view, std::string_view> tVariableContainer::SplitName(std::string_view full) {
    size_t dot = full.find('.');
    if (dot == std::string_view::npos) return {{}, full};
    return {full.substr(0, dot), full.substr(dot + 1)};
}

const tContainer* tVariableContainer::FindSection(std::string_view section, bool strict) const {
    // Search order System, InCall, OutCall, Tar, User; letter case counts.
    static constexpr int kOrder[] = {0, 1, 2, 4, 3};
    // The indices follow the constructor's order, where 3 is "User", the fallback; reordering the
    // sections means changing them here, in Resolve and in the accessors.
    for (int k : kOrder)
        if (sections_[k].Name() == section) return &sections_[k];
    return strict ? nullptr : &sections_[3];
}

tContainer* tVariableContainer::FindSection(std::string_view section, bool strict) {
    // as_const selects the const overload; without it this function would call itself endlessly.
    return const_cast<tContainer*>(std::as_const(*this).FindSection(section, strict));
}

std::pair<const tContainer*, std::string_view> tVariableContainer::Resolve(std::string_view full) const {
    auto [section, name] = SplitName(full);
    // User.Sum and Foo.Bar both land in "User", but only the first loses its prefix: the keys are
    // Sum and Foo.Bar. The key is a view into full, so full must outlive it.
    const tContainer* found = FindSection(section, false);
    // A name whose section part is not one of the five lives in "User" under its whole name.
    if (found == &sections_[3] && section != kUser) return {found, full};
    return {found, name};
}

std::string tVariableContainer::GetVariable(std::string_view full) const {
    auto [section, key] = Resolve(full);
    return section->GetValue(key);
}

void tVariableContainer::SetVariable(std::string_view full, std::string_view value) {
    auto [section, key] = Resolve(full);
    const_cast<tContainer*>(section)->SetValue(key, value);
}

void tVariableContainer::SetVariables(std::string_view list) {
    // Items apply in order, so a=1,a=2 leaves 2; variables not listed keep their values.
    for (const std::string& item : ReadListText(list)) {
        auto [name, value] = SplitItem(item);
        SetVariable(name, value);
    }
}

std::string tVariableContainer::GetText() const {
    std::string out;
    for (size_t k = 0; k < sections_.size(); ++k) {
        if (k) out.push_back(',');
        out += sections_[k].Name();
        out.push_back('=');
        // Hex digits never include "=" or ",", so the separators need no quoting.
        out += sections_[k].GetHexText();
    }
    return out;
}

void tVariableContainer::SetText(std::string_view text) {
    for (const std::string& item : ReadListText(text)) {
        auto [name, value] = SplitItem(item);
        // Non-strict lookup never returns null, so the result is used directly. An unknown name
        // replaces the contents of "User", even those loaded by an earlier item.
        FindSection(name, false)->SetHexText(value);
    }
}

}  // namespace varn
