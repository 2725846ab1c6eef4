/*
 * Reads and edits INI files as lists of text lines. LoadLines splits the file, ParseLine tells
 * what a line is, and FindSection and FindKey turn names into line indexes. Edits change only the
 * lines concerned, then StoreLines writes the whole list back, so comments and unrelated entries
 * survive. One lock, which is not recursive, is held from loading to storing; a function that
 * holds it must not call a public one that takes it, which is why the integer and boolean variants
 * only delegate.
 */
#include "platform/profile.h"

#include <mutex>
#include <optional>

#include "platform/cp1251.h"
#include "platform/files.h"

namespace varn::platform {

namespace {

// One lock for all files, not one per path. Being a local static, it is built on first use, so it
// works even during static initialisation elsewhere.
std::mutex& ProfileLock() {
    static std::mutex m;
    return m;
}

// A fixed set instead of isspace, so neither the locale nor CP1251 letters with negative char
// values affect the result.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The minimum of two characters keeps a lone quote from matching itself as both ends. Only the
// outer pair goes, and quotes of different kinds stay.
std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Replaces character by character, so a CR LF pair becomes two blanks.
std::string OneLine(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c == '\r' || c == '\n') c = ' ';
    return r;
}

enum class Kind { Other, Section, Key };

// The views point into the line given to ParseLine and are good only while that line is unchanged.
struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section name or key
    std::string_view value;  // key lines only, trimmed
};

Parsed ParseLine(std::string_view line) {
    Parsed p;
    std::string_view t = Trim(line);
    // Tested before anything else, so ";a=b" is a comment and not a key.
    if (t.empty() || t.front() == ';') return p;
    if (t.front() == '[') {
        size_t close = t.find(']');
        p.kind = Kind::Section;
        // Anything after the bracket is ignored; without a closing bracket the rest of the line is
        // the name. For "[ab]" the bracket is at 3, so 2 characters are taken.
        p.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        return p;
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return p;
    p.kind = Kind::Key;
    // Only the first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
    return p;
}

// The file as lines without their line ends; empty when it is missing or unreadable.
std::vector<std::string> LoadLines(const std::string& file) {
    std::vector<std::string> lines;
    std::optional<std::string> content = ReadWholeFile(file);
    if (!content) return lines;
    std::string_view s = *content;
    // A final line end adds no empty line: "a\n" is one line, while "a\n\nb" is three.
    while (!s.empty()) {
        size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return lines;
}

// Each line gets CR LF, the last one too, so a file with bare LF ends is converted by its first
// edit.
bool StoreLines(const std::string& file, const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return ReplaceFile(file, out);
}

struct SectionRange {
    size_t header;  // index of the header line
    size_t end;     // one past the last line belonging to the section
};

// The first section with a matching name wins; a later one of the same name is not merged in. For
// "[a]", "x=1", "[b]", section a has header 0 and end 2.
std::optional<SectionRange> FindSection(const std::vector<std::string>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        Parsed p = ParseLine(lines[i]);
        if (p.kind != Kind::Section || !cp1251::EqualsNoCase(p.name, Trim(section))) continue;
        size_t j = i + 1;
        while (j < lines.size() && ParseLine(lines[j]).kind != Kind::Section) ++j;
        return SectionRange{i, j};
    }
    return std::nullopt;
}

// Gives the first match as an index into lines, which no longer holds once lines are inserted or
// erased before it.
std::optional<size_t> FindKey(const std::vector<std::string>& lines, const SectionRange& r, std::string_view key) {
    for (size_t i = r.header + 1; i < r.end; ++i) {
        Parsed p = ParseLine(lines[i]);
        if (p.kind == Kind::Key && cp1251::EqualsNoCase(p.name, Trim(key))) return i;
    }
    return std::nullopt;
}

}  // namespace

bool ParseProfileInt(std::string_view text, int32_t& out) {
    std::string_view s = Trim(text);
    bool negative = false;
    // The sign comes before the base prefix, so "-0x10" is -16.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // Catches blank text, a lone sign and a lone "$". A bare "0x" keeps base 10 and fails at the
    // 'x' below.
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + d;
        // Checked after each digit, so v stays small enough that the next multiplication cannot
        // overflow 64 bits, however long the text.
        if (v > (int64_t{1} << 32)) return false;
    }
    if (negative) v = -v;
    // Hexadecimal spells the 32-bit pattern, so $FFFFFFFF is -1.
    if (base == 16 && !negative && v <= 0xFFFFFFFFLL) v = static_cast<int32_t>(static_cast<uint32_t>(v));
    // Rejects 2147483648 but takes -2147483648. $100000000 passes the check in the loop, is too
    // big to be read as a 32-bit pattern, and fails here.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

std::string ReadProfileString(const std::string& file, std::string_view section, std::string_view key,
                              std::string_view defaultValue) {
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> lines = LoadLines(file);
    auto r = FindSection(lines, section);
    if (!r) return std::string(defaultValue);
    auto k = FindKey(lines, *r, key);
    if (!k) return std::string(defaultValue);
    // Copied, since the view points into the local lines. A key that is present with nothing after
    // '=' gives an empty string, not the default.
    return std::string(Unquote(ParseLine(lines[*k]).value));
}

int32_t ReadProfileInt(const std::string& file, std::string_view section, std::string_view key,
                       int32_t defaultValue) {
    std::string v = ReadProfileString(file, section, key, "");
    int32_t out = defaultValue;
    if (!ParseProfileInt(v, out)) return defaultValue;
    return out;
}

bool ReadProfileBool(const std::string& file, std::string_view section, std::string_view key,
                     bool defaultValue) {
    // Words such as "yes" are not numbers, so they give the default.
    return ReadProfileInt(file, section, key, defaultValue ? 1 : 0) != 0;
}

bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value) {
    // Trimming comes first, so line breaks at the ends of a name vanish and only inner ones become
    // blanks. The value is not trimmed here, but reading trims it; blanks at its ends last only
    // inside quotes of its own.
    std::string sec = OneLine(Trim(section)), k = OneLine(Trim(key)), v = OneLine(value);
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> lines = LoadLines(file);
    std::string line = k + "=" + v;
    auto r = FindSection(lines, sec);
    if (!r) {
        // Sets the new section off with a blank line, unless the file is empty or ends with one.
        if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + sec + "]");
        lines.push_back(std::move(line));
    } else if (auto at = FindKey(lines, *r, k)) {
        // The whole line is replaced, so the key takes the caller's spelling and any blanks around
        // '=' go.
        lines[*at] = std::move(line);
    } else {
        // After the section's last key, so blank lines and comments before the next section stay there.
        size_t pos = r->header + 1;
        // With the header at 0, keys at 1 and 2, a blank line at 3 and the next section at 4, pos
        // ends as 3. Without keys the line goes right below the header.
        for (size_t i = r->header + 1; i < r->end; ++i)
            if (ParseLine(lines[i]).kind == Kind::Key) pos = i + 1;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(line));
    }
    return StoreLines(file, lines);
}

bool WriteProfileInt(const std::string& file, std::string_view section, std::string_view key, int64_t value) {
    return WriteProfileString(file, section, key, std::to_string(value));
}

std::vector<std::string> ReadProfileSection(const std::string& file, std::string_view section) {
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> lines = LoadLines(file);
    std::vector<std::string> out;
    auto r = FindSection(lines, section);
    if (!r) return out;
    for (size_t i = r->header + 1; i < r->end; ++i) {
        std::string_view t = Trim(lines[i]);
        // Lines without '=' are kept too, unlike in ReadProfileKeys.
        if (t.empty() || t.front() == ';') continue;
        out.emplace_back(t);
    }
    return out;
}

std::vector<std::string> ReadProfileSectionNames(const std::string& file) {
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> out;
    for (const auto& l : LoadLines(file)) {
        Parsed p = ParseLine(l);
        // A name used by two sections is listed twice.
        if (p.kind == Kind::Section) out.emplace_back(p.name);
    }
    return out;
}

std::vector<std::string> ReadProfileKeys(const std::string& file, std::string_view section) {
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> lines = LoadLines(file);
    std::vector<std::string> out;
    auto r = FindSection(lines, section);
    if (!r) return out;
    for (size_t i = r->header + 1; i < r->end; ++i) {
        Parsed p = ParseLine(lines[i]);
        if (p.kind == Kind::Key) out.emplace_back(p.name);
    }
    return out;
}

bool EraseProfileSection(const std::string& file, std::string_view section) {
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> lines = LoadLines(file);
    bool changed = false;
    // Repeats because a file may hold several sections of one name. Each pass searches anew, as
    // erasing shifts the indexes, and removes at least the header, so the loop ends.
    while (auto r = FindSection(lines, section)) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r->header),
                    lines.begin() + static_cast<std::ptrdiff_t>(r->end));
        changed = true;
    }
    // When nothing matched, the file is not written, so a missing file is not created.
    return !changed || StoreLines(file, lines);
}

bool DeleteProfileKey(const std::string& file, std::string_view section, std::string_view key) {
    std::lock_guard lock(ProfileLock());
    std::vector<std::string> lines = LoadLines(file);
    auto r = FindSection(lines, section);
    // A missing section or key is already the wanted result, so the file is left as it is.
    if (!r) return true;
    auto k = FindKey(lines, *r, key);
    if (!k) return true;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*k));
    return StoreLines(file, lines);
}

}  // namespace varn::platform
