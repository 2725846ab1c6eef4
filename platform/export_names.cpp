/*
 * Matches an entry point's name against exported spellings, judging one export at a time and
 * keeping the best form over the whole list.
 */
#include "platform/export_names.h"

namespace varn::platform {

namespace {

// "@" and one or more digits: the argument bytes of a decorated name.
bool IsArgumentBytes(std::string_view tail) {
    if (tail.size() < 2 || tail[0] != '@') return false;
    for (char c : tail.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// For "Run", the export "Run@8" leaves the tail "@8" and matches; "Run8@8" leaves "8@8" and does
// not.
bool Decorates(std::string_view exported, std::string_view name) {
    return exported.size() > name.size() && exported.substr(0, name.size()) == name &&
           IsArgumentBytes(exported.substr(name.size()));
}

}  // namespace

std::optional<ExportForm> ExportFormOf(std::string_view exported, std::string_view name) {
    // Otherwise an empty name would match an export such as "@8".
    if (name.empty()) return std::nullopt;
    if (exported == name) return ExportForm::Plain;
    if (!exported.empty() && exported[0] == '_' && Decorates(exported.substr(1), name)) return ExportForm::Msvc;
    if (Decorates(exported, name)) return ExportForm::MinGw;
    return std::nullopt;
}

std::string FindExport(const std::vector<std::string>& exports, std::string_view name) {
    const std::string* best = nullptr;
    ExportForm bestForm = ExportForm::MinGw;
    for (const std::string& e : exports) {
        const auto form = ExportFormOf(e, name);
        // A smaller enum value is preferred; the strict comparison keeps the first of several
        // exports of equal form.
        if (form && (!best || *form < bestForm)) {
            best = &e;
            bestForm = *form;
        }
    }
    return best ? *best : std::string();
}

}  // namespace varn::platform
