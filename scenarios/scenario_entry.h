// One loaded scenario library: its entry points, the "Name" it was loaded for and the wait event
// of its threads' synchronous requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dynamic_library.h"
#include "sdk/varn_scenario.h"
#include "services/sync_events.h"

namespace varn {

// The library file of a "Name" value: the text before its first "|" (all of it without one).
std::string_view LibraryFileOf(std::string_view Name);
// The scenario name of a "Name" value: the text after its first "|" (empty without one).
std::string_view ScenarioNameOf(std::string_view Name);

// The scenario names a library lists through its autoEnumScenarios (count, then the records);
// false when it has none or refuses either call.
bool EnumerateScenarios(VarnAutoEnumScenarios Enumerate, std::vector<std::string>& Names);

class TScenarioEntry {
public:
    // Loads the library at Path (its initialisation code runs), looks up all eleven entry points
    // and asks autoSdkVersion when there is one. Nothing, with Error saying why, when it cannot be
    // loaded, lacks one of the seven required ones (a file replaced after its export check) or was
    // built against a newer major SDK version; autoInitialize is not called then.
    static std::shared_ptr<TScenarioEntry> Load(const std::string& Name, const std::string& Path,
                                                std::string* Error = nullptr);

    // "SDK 1.2, exports autoEnumScenarios, ..." for the log line of a newly loaded library.
    std::string Description() const;
    // The scenario names the library lists (autoEnumScenarios); false when it cannot say.
    bool ListScenarios(std::vector<std::string>& Names) const;

    // Finalises an initialised library, then unloads it. Entries are shared with the sessions
    // that run them, so this happens when the last holder lets go.
    ~TScenarioEntry();
    TScenarioEntry(const TScenarioEntry&) = delete;
    TScenarioEntry& operator=(const TScenarioEntry&) = delete;

    // autoInitialize, once.
    void Initialize();

    VarnAutoEnumScenarios autoEnumScenarios = nullptr;
    VarnAutoGetPerformanceInfo autoGetPerformanceInfo = nullptr;
    VarnAutoGetScenarioDefaults autoGetScenarioDefaults = nullptr;
    VarnAutoGetSessionInfo autoGetSessionInfo = nullptr;
    VarnAutoOpenSession autoOpenSession = nullptr;
    VarnAutoProcessMessage autoProcessMessage = nullptr;
    VarnAutoInitialize autoInitialize = nullptr;
    VarnAutoFinalize autoFinalize = nullptr;
    VarnAutoOpenSessionEx autoOpenSessionEx = nullptr;
    VarnAutoRunAutomatic autoRunAutomatic = nullptr;
    VarnAutoSdkVersion autoSdkVersion = nullptr;

    const std::string Name;          // library file, optionally "|" and the scenario name
    const std::string ScenarioName;  // what autoOpenSession is asked to run
    uint32_t SdkVersion = 0;          // what autoSdkVersion answered; 0 without it
    tSyncEvent WaitEvent;
    std::unique_ptr<platform::DynamicLibrary> Module;

private:
    explicit TScenarioEntry(std::string name);
    bool initialized_ = false;
};

}  // namespace varn
