// Whether a library offers the entry points a component needs, from its export table alone.
#include <algorithm>

#include "platform/elf_exports.h"
#ifdef _WIN32
#include "platform/export_names.h"
#endif

namespace varn::platform {

namespace {

// Whether the library offers name. A __stdcall entry point of a Windows library built without a
// .def file is exported under a decorated name, which the loader finds too.
bool Offers(const std::vector<std::string>& sortedNames, const std::string& name) {
    if (std::binary_search(sortedNames.begin(), sortedNames.end(), name)) return true;
#ifdef _WIN32
    return !FindExport(sortedNames, name).empty();
#else
    return false;
#endif
}

template <typename Names>
bool HasAll(const std::string& path, const Names& required, std::vector<std::string>* missing, std::string* error) {
    std::vector<std::string> names;
    if (!ReadLibraryExports(path, names, error)) {
        if (missing) missing->assign(std::begin(required), std::end(required));
        return false;
    }
    std::sort(names.begin(), names.end());
    bool all = true;
    std::string absent;
    if (missing) missing->clear();
    for (const auto& r : required) {
        if (!Offers(names, std::string(r))) {
            all = false;
            absent += (absent.empty() ? "" : ", ") + std::string(r);
            if (missing) missing->emplace_back(r);
        }
    }
    if (!all && error) *error = "entry points missing: " + absent;
    return all;
}

}  // namespace

bool LibraryHasExports(const std::string& path, std::initializer_list<std::string_view> required,
                       std::vector<std::string>* missing, std::string* error) {
    return HasAll(path, required, missing, error);
}

bool LibraryHasExports(const std::string& path, const std::vector<std::string>& required,
                       std::vector<std::string>* missing, std::string* error) {
    return HasAll(path, required, missing, error);
}

}  // namespace varn::platform
