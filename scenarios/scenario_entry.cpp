#include "scenarios/scenario_entry.h"

namespace varn {

std::string_view LibraryFileOf(std::string_view Name) {
    size_t bar = Name.find('|');
    return bar == std::string_view::npos ? Name : Name.substr(0, bar);
}

std::string_view ScenarioNameOf(std::string_view Name) {
    size_t bar = Name.find('|');
    return bar == std::string_view::npos ? std::string_view{} : Name.substr(bar + 1);
}

TScenarioEntry::TScenarioEntry(std::string name) : Name(std::move(name)), ScenarioName(ScenarioNameOf(Name)) {}

std::shared_ptr<TScenarioEntry> TScenarioEntry::Load(const std::string& Name, const std::string& Path,
                                                     std::string* Error) {
    std::shared_ptr<TScenarioEntry> entry(new TScenarioEntry(Name));
    entry->Module = platform::DynamicLibrary::Open(Path, Error);
    if (!entry->Module) return nullptr;
    const platform::DynamicLibrary& m = *entry->Module;
    entry->autoEnumScenarios = m.Entry<VarnAutoEnumScenarios>(VARN_AUTO_ENUM_SCENARIOS);
    entry->autoGetPerformanceInfo = m.Entry<VarnAutoGetPerformanceInfo>(VARN_AUTO_GET_PERFORMANCE_INFO);
    entry->autoGetScenarioDefaults = m.Entry<VarnAutoGetScenarioDefaults>(VARN_AUTO_GET_SCENARIO_DEFAULTS);
    entry->autoGetSessionInfo = m.Entry<VarnAutoGetSessionInfo>(VARN_AUTO_GET_SESSION_INFO);
    entry->autoOpenSession = m.Entry<VarnAutoOpenSession>(VARN_AUTO_OPEN_SESSION);
    entry->autoProcessMessage = m.Entry<VarnAutoProcessMessage>(VARN_AUTO_PROCESS_MESSAGE);
    entry->autoInitialize = m.Entry<VarnAutoInitialize>(VARN_AUTO_INITIALIZE);
    entry->autoFinalize = m.Entry<VarnAutoFinalize>(VARN_AUTO_FINALIZE);
    entry->autoOpenSessionEx = m.Entry<VarnAutoOpenSessionEx>(VARN_AUTO_OPEN_SESSION_EX);
    entry->autoRunAutomatic = m.Entry<VarnAutoRunAutomatic>(VARN_AUTO_RUN_AUTOMATIC);
    bool complete = entry->autoEnumScenarios && entry->autoGetPerformanceInfo && entry->autoGetScenarioDefaults &&
                    entry->autoOpenSession && entry->autoProcessMessage && entry->autoInitialize &&
                    entry->autoFinalize;
    if (!complete) {
        if (Error) *Error = "a required entry point is missing";
        return nullptr;
    }
    return entry;
}

void TScenarioEntry::Initialize() {
    if (initialized_ || !autoInitialize) return;
    initialized_ = true;
    autoInitialize();
}

TScenarioEntry::~TScenarioEntry() {
    if (!Module) return;
    if (!autoFinalize) {
        // Unloading code that was never told to stop could pull it from under its own threads.
        (void)Module.release();
        return;
    }
    if (initialized_) autoFinalize();
    Module.reset();
}

}  // namespace varn
