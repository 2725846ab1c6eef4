/*
 * Loads a scenario library, resolves its entry points and keeps it loaded for as long as an entry
 * is shared. Load hands out an entry only when the required entry points are present and the
 * library's SDK major version is not newer than the service's. Initialize is a separate, later
 * step, and the destructor calls autoFinalize only if that step was taken. Listing names needs no
 * initialisation by this code; it goes straight through autoEnumScenarios.
 */
#include "scenarios/scenario_entry.h"

#include <algorithm>
#include <cstring>

#include "sdk/varn_sdk.h"

namespace varn {

namespace {

// More names than any library offers; keeps a broken count from asking for gigabytes.
constexpr int32_t kMaxScenarioNames = 4096;

std::string VersionText(uint32_t version) {
    return std::to_string(VARN_SDK_VERSION_MAJOR_OF(version)) + "." + std::to_string(VARN_SDK_VERSION_MINOR_OF(version));
}

}  // namespace

// Asks twice: first without a buffer to learn the count, then with records to fill. A count of
// zero or less is a success with no names; a null function or a nonzero second result gives false,
// and names is then empty.
bool EnumerateScenarios(VarnAutoEnumScenarios enumerate, std::vector<std::string>& names) {
    names.clear();
    if (!enumerate) return false;
    int32_t count = 0, extra = 0;
    enumerate(nullptr, &count, &extra);  // its result says nothing for the count
    if (count <= 0) return true;
    count = std::min(count, kMaxScenarioNames);
    std::vector<VarnScenarioNameRec> records(static_cast<size_t>(count));
    for (VarnScenarioNameRec& r : records) {
        // Zeroing means that a record the library counts but leaves untouched has an empty name
        // and is dropped below.
        std::memset(&r, 0, sizeof r);
        r.Size = VARN_SCENARIO_NAME_REC_SIZE;
    }
    // Goes in as the room available and comes back as the number filled: with 3 records offered,
    // an answer of 5 is cut to 3 and -1 becomes 0.
    int32_t filled = count;
    if (enumerate(records.data(), &filled, &extra) != 0) return false;
    // Only the records the library says it filled; a record without a name names nothing.
    records.resize(static_cast<size_t>(std::clamp(filled, 0, count)));
    for (const VarnScenarioNameRec& r : records) {
        // The length is bounded by the array because a name that fills it entirely has no
        // terminating zero.
        const size_t length = strnlen(r.Name, sizeof r.Name);
        if (length > 0) names.emplace_back(r.Name, length);
    }
    return true;
}

// The result is a view into Name's text and must not outlive it. For "a.so|x|y" this gives "a.so"
// and ScenarioNameOf gives "x|y".
std::string_view LibraryFileOf(std::string_view Name) {
    size_t bar = Name.find('|');
    return bar == std::string_view::npos ? Name : Name.substr(0, bar);
}

std::string_view ScenarioNameOf(std::string_view Name) {
    size_t bar = Name.find('|');
    return bar == std::string_view::npos ? std::string_view{} : Name.substr(bar + 1);
}

// ScenarioName is cut from the member Name, not from the moved-from parameter, so Name must stay
// declared before ScenarioName.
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
    // The four entry points not tested here may be null in a loaded entry, so callers must check
    // them before use.
    bool complete = entry->autoEnumScenarios && entry->autoGetPerformanceInfo && entry->autoGetScenarioDefaults &&
                    entry->autoOpenSession && entry->autoProcessMessage && entry->autoInitialize &&
                    entry->autoFinalize;
    if (!complete) {
        if (Error) *Error = "a required entry point is missing";
        // Dropping the entry runs the destructor: the library is unloaded without autoFinalize, or
        // stays loaded if autoFinalize is the missing one.
        return nullptr;
    }
    if (entry->autoSdkVersion) {
        entry->SdkVersion = entry->autoSdkVersion();
        // A newer major version may give codes and records meanings this service does not know.
        if (VARN_SDK_VERSION_MAJOR_OF(entry->SdkVersion) > VARN_SDK_VERSION_MAJOR) {
            if (Error)
                *Error = "built against SDK " + VersionText(entry->SdkVersion) + ", newer than this service's SDK " +
                         VersionText(VARN_SDK_VERSION);
            return nullptr;
        }
    }
    return entry;
}

std::string TScenarioEntry::Description() const {
    std::string exports;
    const std::pair<bool, const char*> names[] = {
        {autoEnumScenarios != nullptr, VARN_AUTO_ENUM_SCENARIOS},
        {autoGetPerformanceInfo != nullptr, VARN_AUTO_GET_PERFORMANCE_INFO},
        {autoGetScenarioDefaults != nullptr, VARN_AUTO_GET_SCENARIO_DEFAULTS},
        {autoGetSessionInfo != nullptr, VARN_AUTO_GET_SESSION_INFO},
        {autoOpenSession != nullptr, VARN_AUTO_OPEN_SESSION},
        {autoProcessMessage != nullptr, VARN_AUTO_PROCESS_MESSAGE},
        {autoInitialize != nullptr, VARN_AUTO_INITIALIZE},
        {autoFinalize != nullptr, VARN_AUTO_FINALIZE},
        {autoOpenSessionEx != nullptr, VARN_AUTO_OPEN_SESSION_EX},
        {autoRunAutomatic != nullptr, VARN_AUTO_RUN_AUTOMATIC},
        {autoSdkVersion != nullptr, VARN_AUTO_SDK_VERSION},
    };
    for (const auto& [present, name] : names)
        if (present) exports += std::string(exports.empty() ? "" : ", ") + name;
    return (autoSdkVersion ? "SDK " + VersionText(SdkVersion) : std::string("SDK version not stated")) + ", exports " +
           exports;
}

bool TScenarioEntry::ListScenarios(std::vector<std::string>& Names) const {
    return EnumerateScenarios(autoEnumScenarios, Names);
}

void TScenarioEntry::Initialize() {
    if (initialized_ || !autoInitialize) return;
    // Set before the call, so a nested Initialize from inside autoInitialize returns at once.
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
    // Has to come before the reset, since autoFinalize is code inside the module being unloaded.
    if (initialized_) autoFinalize();
    Module.reset();
}

}  // namespace varn
