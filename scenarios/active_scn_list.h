// The registry of configured scenarios ("Scenario.N" sections of the settings file), the libraries
// that implement them, and the binding of open sessions to those libraries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scenarios/scenario_entry.h"
#include "scenarios/scenario_entry_holder.h"

namespace varn {

// Scenario states as the configuration server reports them.
enum TScenarioState : int32_t {
    scsNone = 0,
    scsActive = 1,
    scsDeleted = 2,
    scsDeleting = 3,
};
// "None", "Active", "Deleted", "Deleting"; an unknown value gives an empty text.
std::string_view ScenarioStateName(int32_t State);

inline constexpr std::string_view kScenarioSectionPrefix = "Scenario.";

struct TActiveSCNListDescriber {
    int32_t ID = 0;
    std::string Name;    // library file, optionally "|" and the scenario name
    std::string Params;  // Key=Value lines, each followed by CR LF
};

struct TActiveSCNListElement {
    int32_t ID = 0;
    std::shared_ptr<TScenarioEntry> Entry;
    std::string Params;
    bool Active = false;  // false while a deletion waits for the scenario's sessions
};

class TActiveSCNList {
public:
    static constexpr std::chrono::milliseconds kCloseAllSessionsBound{60000};

    // ScenarioFolder ends with the path separator. Loads the scenario table.
    TActiveSCNList(std::string SettingsFileName, std::string ScenarioFolder);
    ~TActiveSCNList();
    TActiveSCNList(const TActiveSCNList&) = delete;
    TActiveSCNList& operator=(const TActiveSCNList&) = delete;

    // Whether the file is a library that exports all seven required entry points. Reads its export
    // table only: none of its code runs. Reason, when given, says why not.
    static bool CheckLibrary(const std::string& FileName, std::string* Reason = nullptr);

    // False when the number exists, the library file part is not a name inside the scenario
    // folder, or the library cannot be loaded or fails the check; Reason, when given, says which.
    // A library that cannot be loaded is logged with the reason. StartNow: true only when a newly
    // loaded library, right after autoInitialize, asks for an automatic session.
    bool AddScenario(const TActiveSCNListDescriber& Descriptor, bool& StartNow, std::string* Reason = nullptr);
    // scsNone, scsDeleted or scsDeleting.
    int32_t DeleteScenario(int32_t ID);
    // Replaces the parameter text (not the library) and saves; false when the number is absent.
    bool UpdateScenarioParams(const TActiveSCNListDescriber& Descriptor);
    void SaveScenarios();

    bool GetScenarioByIndex(int32_t Index, TActiveSCNListDescriber& Descriptor);
    bool GetScenarioByID(int32_t ID, TActiveSCNListDescriber& Descriptor);
    int32_t GetScenarioState(int32_t ID);
    // The entry of an active scenario; nothing for an absent or deleting one.
    std::shared_ptr<TScenarioEntry> GetEntryByScenarioID(int32_t ID);
    int32_t ScenarioCount();
    // False when the library lacks autoRunAutomatic; otherwise its answer.
    bool RunAutomatic(const std::shared_ptr<TScenarioEntry>& Entry);
    void Clear();

    // Set by the channel sessions table: called, under the registry's lock, with the number of a
    // deleting scenario each time one of its sessions closes. It should only queue the repeated
    // deletion for the main thread (see DelScenarioTaskPoster).
    void SetOnScenarioReleased(std::function<void(int32_t ScenarioID)> Handler);
    // Set by the channel sessions table: its terminating flag, raised while CloseAllSessions runs.
    void SetOnTerminating(std::function<void(bool Terminating)> Handler);

    // Sessions.
    // The entry of an active scenario, with Params its parameter text, the session then bound to
    // it; nothing (and Params empty) for an absent or deleting scenario.
    std::shared_ptr<TScenarioEntry> OpenSession(int32_t SessionID, int32_t ScenarioID, std::string& Params);
    void CloseSession(int32_t SessionID);
    int32_t SessionCount();
    std::shared_ptr<TScenarioEntry> GetSessionEntry(int32_t SessionID);
    int32_t GetSessionScenarioID(int32_t SessionID);
    int32_t GetSessionIDByIndex(int32_t Index);
    // The open sessions with their scenarios and opening times, in opening order.
    std::vector<TScenarioEntryHolder::OpenSession> OpenSessions();
    bool IsScenarioInUse(int32_t ScenarioID);
    // Sends every open session the session report request.
    void RequestSessionReports();
    // Asks every open session to end and waits until none is open, at most Bound; Idle, when
    // given, runs every 5 ms of the wait.
    void CloseAllSessions(const std::function<void()>& Idle = {},
                          std::chrono::milliseconds Bound = kCloseAllSessionsBound);

    const std::string& SettingsFileName() const { return settingsFileName_; }
    const std::string& ScenarioFolder() const { return scenarioFolder_; }

private:
    void LoadScenarios();
    bool AddScenarioLocked(const TActiveSCNListDescriber& Descriptor, bool& StartNow, std::string& Reason);
    // The entry of a library not loaded for this Name yet: checked, loaded, logged, initialised.
    std::shared_ptr<TScenarioEntry> LoadEntry(const TActiveSCNListDescriber& Descriptor, std::string& Reason);
    TActiveSCNListElement* FindElement(int32_t ID);
    void Fill(const TActiveSCNListElement& Element, TActiveSCNListDescriber& Descriptor) const;
    // Asks each session of the snapshot that is still open, one by one, without the locks.
    void SendToSessions(uint32_t Code);

    std::unique_ptr<TScenarioEntryHolder> sessions_;
    const std::string settingsFileName_;
    const std::string scenarioFolder_;
    std::recursive_mutex lock_;
    std::vector<TActiveSCNListElement> elements_;
    std::vector<std::shared_ptr<TScenarioEntry>> entries_;
    // Numbers that this registry has held: their sections are its to rewrite. Sections of
    // scenarios that failed to load are left as they are on disk.
    std::set<int32_t> managed_;
    std::function<void(int32_t)> onScenarioReleased_;
    std::function<void(bool)> onTerminating_;
};

}  // namespace varn
