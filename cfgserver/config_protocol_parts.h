// What the configuration protocol needs from the rest of the service: the main thread it runs on
// (ConfigServerHost) and the engine parts that own the tables it edits (ConfigEngineParts). The
// service's channel sessions table hands them to the protocol while it exists (host/); a missing
// part makes the command answer as an empty table and log that nothing was changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace varn {

class TActiveSCNList;
class tIntTimerEventsManager;
class tExternalEventsHolder;
class tPluginManager;

// The main thread as the protocol sees it.
class ConfigServerHost {
public:
    virtual ~ConfigServerHost() = default;
    virtual bool SendToClient(int32_t client, std::string_view message) = 0;
    virtual bool SendToAll(std::string_view message) = 0;
    virtual void SetClientLastSeen(int32_t client, uint32_t tick) = 0;
    virtual uint32_t TickCount() = 0;
    virtual platform::DateTime LocalNow() = 0;
    virtual uint8_t LinkState() = 0;
    virtual int32_t RegistrationResult() = 0;
    // False without a client transport object; otherwise its server text.
    virtual bool CurrentConnection(std::string& server) = 0;
    // Drops the server link and connects anew to the primary server (hardware counted as down).
    virtual void ReconnectWithNewSettings() = 0;
    virtual std::string SettingsFileName() = 0;
    virtual std::string ProgramFolder() = 0;    // with its trailing separator
    virtual std::string ScenariosFolder() = 0;  // with its trailing separator
    // The deployment passes after a completed upload.
    virtual void CheckScenarioLibraries() = 0;
    virtual void CheckPluginLibraries() = 0;
};

// The channel sessions table: the scenario registry it owns and the engine calls on it.
class ConfigSessionsPart {
public:
    virtual ~ConfigSessionsPart() = default;
    virtual TActiveSCNList& ScenarioRegistry() = 0;
    // Starts an automatic session of the scenario (queues a TASK_EVENT_SCENARIO).
    virtual void TimerCallEvent(int32_t scenario) = 0;
    // Members of a system queue; -1 when there is no such queue.
    virtual int32_t QueueLength(int32_t queue) = 0;
    // The node the session holds; -1 for none (a session without a call, or whose call has gone).
    virtual int32_t SessionNode(int32_t session) {
        (void)session;
        return -1;
    }
};

// The tariff library's per-driver statistic: a 28-byte record, LE32 28 at 0, driver at 4.
inline constexpr size_t kTariffStatisticSize = 28;
using TariffStatisticRec = std::array<uint8_t, kTariffStatisticSize>;
class ConfigTariffPart {
public:
    virtual ~ConfigTariffPart() = default;
    virtual int32_t TariffDriverStatistic(TariffStatisticRec& record) = 0;
};

// The call manager's redirect tables.
inline constexpr size_t kExtRedirectShortSize = 13;  // Direction, ServiceID, ScenarioID, third value
inline constexpr size_t kExtRedirectSize = 74;       // the 13 bytes and a 61-byte RootName
class ConfigRedirectsPart {
public:
    virtual ~ConfigRedirectsPart() = default;
    struct ExtEntry {
        int32_t Index;
        std::string Record;  // 74 bytes
    };
    struct IntEntry {
        int32_t Index;
        int32_t Source;
        int32_t Target;
    };
    virtual std::vector<ExtEntry> ExtRedirects() = 0;
    virtual std::vector<IntEntry> IntRedirects() = 0;
    // New index, or below 0 on failure.
    virtual int32_t AddExtRedirectShort(std::string_view record13) = 0;
    virtual int32_t AddExtRedirect(std::string_view record74) = 0;
    virtual int32_t AddIntRedirect(int32_t source, int32_t target) = 0;
    virtual bool DeleteExtRedirect(int32_t index) = 0;
    virtual bool DeleteIntRedirect(int32_t index) = 0;
    virtual bool UpdateExtRedirectShort(int32_t index, std::string_view record13) = 0;
    virtual bool UpdateExtRedirect(int32_t index, std::string_view record74) = 0;
    virtual bool UpdateIntRedirect(int32_t index, int32_t source, int32_t target) = 0;
};

struct ConfigEngineParts {
    ConfigSessionsPart* Sessions = nullptr;  // none: there is no channel sessions table
    tIntTimerEventsManager* TimerEvents = nullptr;
    ConfigRedirectsPart* Redirects = nullptr;
    tExternalEventsHolder* ExternalEvents = nullptr;
    tPluginManager* Plugins = nullptr;
    ConfigTariffPart* Tariff = nullptr;
};

}  // namespace varn
