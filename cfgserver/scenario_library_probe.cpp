#include "cfgserver/scenario_library_probe.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "scenarios/active_scn_list.h"
#include "sdk/varn_scenario.h"
#include "variables/variable_container.h"

namespace varn {

namespace {

// The library loaded for one question, initialised; finalised and unloaded when it goes. It is a
// private copy: the module the registry runs sessions in never sees the probe's initialise and
// finalise.
class ProbedLibrary {
public:
    explicit ProbedLibrary(const std::string& path) {
        library_ = platform::DynamicLibrary::OpenPrivateCopy(path);
        if (!library_) return;
        init_ = library_->Entry<VarnAutoInitialize>(VARN_AUTO_INITIALIZE);
        fini_ = library_->Entry<VarnAutoFinalize>(VARN_AUTO_FINALIZE);
    }
    ~ProbedLibrary() {
        if (initialized_ && fini_) fini_();
    }
    ProbedLibrary(const ProbedLibrary&) = delete;
    ProbedLibrary& operator=(const ProbedLibrary&) = delete;

    // The entry point, once the library offers it together with autoInitialize and autoFinalize.
    template <typename F>
    F Start(const char* name) {
        if (!library_ || !init_ || !fini_) return nullptr;
        F f = library_->Entry<F>(name);
        if (!f) return nullptr;
        init_();
        initialized_ = true;
        return f;
    }

private:
    std::unique_ptr<platform::DynamicLibrary> library_;
    VarnAutoInitialize init_ = nullptr;
    VarnAutoFinalize fini_ = nullptr;
    bool initialized_ = false;
};

}  // namespace

std::string ListScenarioLibraries(const std::string& Folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string suffix = platform::kLibrarySuffix;
        if (name.size() <= suffix.size() || !platform::FileNameEndsWith(name, suffix)) continue;
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        if (TActiveSCNList::CheckLibrary(it->path().string())) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return WriteListText(names);
}

std::vector<std::string> EnumScenarioNames(const std::string& LibraryPath) {
    std::vector<std::string> names;
    ProbedLibrary library(LibraryPath);
    EnumerateScenarios(library.Start<VarnAutoEnumScenarios>(VARN_AUTO_ENUM_SCENARIOS), names);
    return names;
}

std::string EnumScenarios(const std::string& LibraryPath) { return WriteListText(EnumScenarioNames(LibraryPath)); }

std::string ScenarioDefaults(const std::string& LibraryPath, const std::string& ScenarioName) {
    ProbedLibrary library(LibraryPath);
    auto defaults = library.Start<VarnAutoGetScenarioDefaults>(VARN_AUTO_GET_SCENARIO_DEFAULTS);
    if (!defaults) return {};
    std::string buffer(VARN_SCENARIO_DEFAULTS_SIZE, '\0');
    int32_t size = VARN_SCENARIO_DEFAULTS_SIZE, extra = 0;
    defaults(ScenarioName.c_str(), buffer.data(), &size, &extra);
    // The library says how long its text is; never trust it past the buffer.
    buffer.resize(static_cast<size_t>(std::clamp<int32_t>(size, 0, VARN_SCENARIO_DEFAULTS_SIZE)));
    return buffer;
}

}  // namespace varn
