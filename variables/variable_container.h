// Named text variables of a scenario session, in five fixed sections, and their one-line text
// form that travels with redirected and generated calls. A container has no lock: one thread at a
// time uses it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/list_text.h"

namespace varn {

// One section: an ordered list of Name=Value entries; entry names ignore letter case (CP1251).
class tContainer {
public:
    explicit tContainer(std::string Name) : name_(std::move(Name)) {}

    const std::string& Name() const { return name_; }
    // The entries as Name=Value texts, in the order they were first added.
    const std::vector<std::string>& Values() const { return values_; }

    std::string GetValue(std::string_view Name) const;
    // A non-empty value replaces the entry's value in place or appends a new entry; an empty one
    // deletes the entry.
    void SetValue(std::string_view Name, std::string_view Value);
    void Clear() { values_.clear(); }

    // The entries joined by ",", quoted where needed.
    std::string GetListText() const;
    void SetListText(std::string_view Text);
    // The list text with every byte written as two upper-case hex digits.
    std::string GetHexText() const;
    void SetHexText(std::string_view HexText);

private:
    int IndexOf(std::string_view Name) const;

    std::string name_;
    std::vector<std::string> values_;
};

class tVariableContainer {
public:
    tVariableContainer();

    std::string GetVariable(std::string_view FullName) const;
    void SetVariable(std::string_view FullName, std::string_view Value);
    // Sets every variable of a text of the form name=value,name=value.
    void SetVariables(std::string_view List);

    // System=H1,InCall=H2,OutCall=H3,User=H4,Tar=H5 with the sections' hex texts.
    std::string GetText() const;
    void SetText(std::string_view Text);

    // The section of exactly that name; when none matches, "User" unless Strict.
    tContainer* FindSection(std::string_view SectionName, bool Strict);
    const tContainer* FindSection(std::string_view SectionName, bool Strict) const;
    // Splits at the first "."; without one the section part is empty.
    static std::pair<std::string_view, std::string_view> SplitName(std::string_view FullName);

    const tContainer& System() const { return sections_[0]; }
    const tContainer& InCall() const { return sections_[1]; }
    const tContainer& OutCall() const { return sections_[2]; }
    const tContainer& User() const { return sections_[3]; }
    const tContainer& Tar() const { return sections_[4]; }

private:
    // The section and the entry key that a full variable name stands for.
    std::pair<const tContainer*, std::string_view> Resolve(std::string_view FullName) const;

    std::array<tContainer, 5> sections_;
};

}  // namespace varn
