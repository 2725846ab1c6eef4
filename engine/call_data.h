// The Name=Value comma texts that travel with transfers between services: the call data text
// (the call's variables and its Call0..CallN entries) and the text of an offer. Names are compared
// without regard to letter case; a later entry of the same name is not looked at.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

class tNameValueText {
public:
    tNameValueText() = default;
    explicit tNameValueText(std::string_view CommaText);

    bool Has(std::string_view Name) const;
    std::string Get(std::string_view Name) const;  // empty when absent
    // A whole decimal number, or Default.
    int64_t GetNumber(std::string_view Name, int64_t Default) const;
    void Set(std::string_view Name, std::string_view Value);  // replaces the entry or appends one
    void Remove(std::string_view Name);
    // Every entry whose name begins with Prefix.
    void RemovePrefix(std::string_view Prefix);
    std::string Text() const;
    const std::vector<std::string>& Items() const { return items_; }

private:
    void Reindex();

    std::vector<std::string> items_;
    std::map<std::string, size_t> index_;  // lower-case name -> first item of that name
};

}  // namespace varn
