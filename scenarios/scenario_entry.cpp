#include "scenarios/scenario_entry.h"

#include "log/service_log.h"
#include "sdk/varn_sdk.h"

namespace varn {

namespace {

std::string VersionText(uint32_t version) {
    return std::to_string(VARN_SDK_VERSION_MAJOR_OF(version)) + "." + std::to_string(VARN_SDK_VERSION_MINOR_OF(version));
}

}  // namespace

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
    entry->autoSdkVersion = m.Entry<VarnAutoSdkVersion>(VARN_AUTO_SDK_VERSION);
    bool complete = entry->autoEnumScenarios && entry->autoGetPerformanceInfo && entry->autoGetScenarioDefaults &&
                    entry->autoOpenSession && entry->autoProcessMessage && entry->autoInitialize &&
                    entry->autoFinalize;
    if (!complete) {
        if (Error) *Error = "a required entry point is missing";
        return nullptr;
    }
    const std::string library = "[System] Scenario library \"" + std::string(LibraryFileOf(Name)) + "\"";
    if (entry->autoSdkVersion) {
        entry->SdkVersion = entry->autoSdkVersion();
        // A newer major version may give codes and records meanings this service does not know.
        if (VARN_SDK_VERSION_MAJOR_OF(entry->SdkVersion) > VARN_SDK_VERSION_MAJOR) {
            const std::string why = "built against SDK " + VersionText(entry->SdkVersion) + ", newer than this service's SDK " +
                                    VersionText(VARN_SDK_VERSION);
            ServiceLog(library + " REFUSED: " + why);
            if (Error) *Error = why;
            return nullptr;
        }
    }
    std::string exports;
    const std::pair<bool, const char*> names[] = {
        {entry->autoEnumScenarios != nullptr, VARN_AUTO_ENUM_SCENARIOS},
        {entry->autoGetPerformanceInfo != nullptr, VARN_AUTO_GET_PERFORMANCE_INFO},
        {entry->autoGetScenarioDefaults != nullptr, VARN_AUTO_GET_SCENARIO_DEFAULTS},
        {entry->autoGetSessionInfo != nullptr, VARN_AUTO_GET_SESSION_INFO},
        {entry->autoOpenSession != nullptr, VARN_AUTO_OPEN_SESSION},
        {entry->autoProcessMessage != nullptr, VARN_AUTO_PROCESS_MESSAGE},
        {entry->autoInitialize != nullptr, VARN_AUTO_INITIALIZE},
        {entry->autoFinalize != nullptr, VARN_AUTO_FINALIZE},
        {entry->autoOpenSessionEx != nullptr, VARN_AUTO_OPEN_SESSION_EX},
        {entry->autoRunAutomatic != nullptr, VARN_AUTO_RUN_AUTOMATIC},
        {entry->autoSdkVersion != nullptr, VARN_AUTO_SDK_VERSION},
    };
    for (const auto& [present, name] : names)
        if (present) exports += std::string(exports.empty() ? "" : ", ") + name;
    ServiceLog(library + " loaded: " +
               (entry->autoSdkVersion ? "SDK " + VersionText(entry->SdkVersion) : std::string("SDK version not stated")) +
               ", exports " + exports);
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
