/*
 * Turns item lists and name=value pairs into the comma-separated registration text, which is
 * either a chain of NameValueItems and CommaList or a fixed four-item list.
 */
#include "mainthread/registration_text.h"

namespace varn {

namespace {
bool NeedsQuotes(std::string_view item) {
    for (unsigned char c : item)
        if (c <= ' ' || c == ',' || c == '"') return true;
    return false;
}
}  // namespace

std::string CommaList(const std::vector<std::string>& items) {
    // Without this a list of one empty item would give the same empty text as an empty list.
    if (items.size() == 1 && items[0].empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        const std::string& item = items[i];
        if (!NeedsQuotes(item)) {
            out += item;
            continue;
        }
        out += '"';
        for (char c : item) {
            // An item a"b comes out as "a""b".
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

std::vector<std::string> NameValueItems(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> items;
    for (const auto& [name, value] : pairs)
        if (!value.empty()) items.push_back(name + "=" + value);
    return items;
}

std::string RegistrationText(bool oldFormat, std::string_view versionText, const platform::DateTime& now) {
    // The last item is empty and stays unquoted, so the text ends in a comma:
    // RORUDUZUVUdivozu,1,-1,
    if (oldFormat) return CommaList({"RORUDUZUVUdivozu", "1", "-1", ""});
    // Password has an empty value here, so NameValueItems drops it.
    return CommaList(NameValueItems({
        {"ServiceType", "RORUDUZUVUdivozu"},
        {"NewOper", "1"},
        {"OldOper", "-1"},
        {"ServiceVer", std::string(versionText)},
        {"Password", ""},
        {"TimeMoment", platform::FormatDateTime("yyyy/mm/dd hh:nn:ss.zzz", now)},
    }));
}

}  // namespace varn
