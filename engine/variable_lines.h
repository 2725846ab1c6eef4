// The Name=Value lines of a variables text (the form handed to autoOpenSession).
#pragma once

#include <string>
#include <string_view>

#include "platform/cp1251.h"

namespace varn::varlines {

// The name of a Name=Value line, and whether the line gives it a non-empty value.
inline std::string_view LineName(std::string_view line, std::string_view& value) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        value = {};
        return line;
    }
    value = line.substr(eq + 1);
    return line.substr(0, eq);
}

// Walks the lines of a variables text (CR LF, or LF alone, ends a line).
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(pos, next, line);
        pos = next;
    }
}

inline bool HasValue(std::string_view text, std::string_view name) {
    bool found = false;
    ForEachLine(text, [&](size_t, size_t, std::string_view line) {
        std::string_view value;
        if (!found && cp1251::EqualsNoCase(LineName(line, value), name) && !value.empty()) found = true;
    });
    return found;
}

inline void RemoveLines(std::string& text, std::string_view name) {
    std::string kept;
    kept.reserve(text.size());
    ForEachLine(text, [&](size_t from, size_t to, std::string_view line) {
        std::string_view value;
        if (!cp1251::EqualsNoCase(LineName(line, value), name)) kept.append(text, from, to - from);
    });
    text.swap(kept);
}

inline void AddLine(std::string& text, std::string_view name, std::string_view value) {
    text.append(name).append("=").append(value).append("\r\n");
}

// A line for each name that has no non-empty value in the text yet, in the given order; one walk
// of the text for all of them (the names differ from each other).
struct NamedValue {
    std::string_view Name;
    std::string_view Value;
};
template <size_t N>
void AddMissing(std::string& text, const NamedValue (&lines)[N]) {
    bool found[N] = {};
    ForEachLine(text, [&](size_t, size_t, std::string_view line) {
        std::string_view value;
        const std::string_view name = LineName(line, value);
        if (value.empty()) return;
        for (size_t i = 0; i < N; ++i)
            if (!found[i] && cp1251::EqualsNoCase(name, lines[i].Name)) found[i] = true;
    });
    for (size_t i = 0; i < N; ++i)
        if (!found[i]) AddLine(text, lines[i].Name, lines[i].Value);
}

}  // namespace varn::varlines
