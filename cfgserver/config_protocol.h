// TConfigProtocol: the administration protocol spoken with configuration clients. It keeps the 256
// client slots, performs the clients' commands on the main thread, and sends them log lines,
// statistics, the link state, the registration result, session events and the keep-alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "cfgserver/config_protocol_parts.h"
#include "log/log_streammer.h"
#include "mainthread/main_thread_seams.h"

namespace varn {

// Subscription bits of a client slot.
enum : uint8_t {
    kSubscribeNone = 0,
    kSubscribeProtocol = 2,  // log lines
    kSubscribeStats = 4,
    kSubscribeSessions = 8,
    kSubscribeFull = 0xFF,
};
// " NONE ", " FULL ", or " PROTOCOL ", " STATS ", " SESSIONS " for the bits that are set.
std::string SubscriptionText(uint8_t value);

// Main settings record of command 2 and its reply.
inline constexpr size_t kMainSettingsRecordSize = 204;
inline constexpr uint8_t kKeepAliveCode = 0;
inline constexpr std::string_view kKeepAliveMessage{"\0abracadabra", 12};
inline constexpr size_t kStatisticsSize = 137;
// Our own command, in a code the protocol leaves free, and its reply: the engine's open sessions.
inline constexpr uint8_t kOpenSessionsCode = 60;

// Upload packet layout.
inline constexpr size_t kUploadNameOffset = 21;
inline constexpr size_t kUploadNameSize = 255;
// The upload is written under its name with this suffix until its last packet.
inline constexpr std::string_view kUploadTemporarySuffix = ".$$$";
inline constexpr size_t kUploadDataOffset = 276;
inline constexpr size_t kUploadMinLength = 278;

class TConfigProtocol : public ConfigProtocolParts, public ConfigClientsLogOutput {
public:
    static constexpr int kClientSlots = 256;

    TConfigProtocol() = default;
    ~TConfigProtocol() override = default;
    TConfigProtocol(const TConfigProtocol&) = delete;
    TConfigProtocol& operator=(const TConfigProtocol&) = delete;

    // The main thread the protocol runs on; none: nothing is sent.
    void SetHost(ConfigServerHost* host) { host_.store(host); }
    // The engine's tables: given while the channel sessions table exists, none before and after.
    void SetEngineParts(const ConfigEngineParts& parts);
    ConfigEngineParts EngineParts();

    uint8_t Subscriptions(int32_t client) const { return subscriptions_[Slot(client)].load(); }
    static int32_t Slot(int32_t client) { return static_cast<int32_t>(static_cast<uint32_t>(client) % kClientSlots); }

    // ConfigProtocolParts.
    void ResetClients() override;
    void ClientLinkEvent(int32_t client, const char* address, int32_t port, bool connected) override;
    void ClearSubscriptions(int32_t client) override;
    void ClientCommand(int32_t client, std::string_view message) override;
    void SendCfgText(int32_t identifier, std::string_view text) override;
    void SendLinkState(int32_t client, uint8_t state) override;
    void SendStatistics() override;
    void SendKeepAlive() override;
    void SendRegistrationResult(int32_t result) override;
    void SendScenarioTable() override;
    std::string ListenAddress() override;

    // ConfigClientsLogOutput: the log streaming thread's lines.
    void SendLogLine(std::string_view text, int32_t target) override;

    // The messages, as they go on the wire.
    static std::string LinkStateMessage(uint8_t state);
    static std::string RegistrationResultMessage(int32_t result);
    std::string ScenarioTableMessage();
    // kOpenSessionsCode, then a list with one item per open session in opening order: the session,
    // its node (-1 none), scenario number, scenario name and opening time ("yyyy-mm-dd hh:nn:ss"),
    // separated by "|||".
    std::string OpenSessionsMessage();
    std::string StatisticsMessage();
    std::string MainSettingsMessage();

private:
    void Perform(int32_t slot, std::string_view m, const ConfigEngineParts& parts);
    void SetSubscriptions(int32_t slot, uint8_t value, const ConfigEngineParts& parts);
    void ApplyMainSettings(std::string_view record);
    void ScenarioCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts);
    void LibraryCommand(int32_t slot, uint8_t code, std::string_view m);
    void RedirectCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts);
    void TimerEventCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts);
    void ExternalEventCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts);
    void PluginCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts);
    void UploadPacket(std::string_view m);
    void Reply(int32_t slot, std::string_view message);
    void ToAll(std::string_view message);
    bool AnySubscribed(uint8_t bit) const;

    std::atomic<ConfigServerHost*> host_{nullptr};
    std::mutex partsLock_;
    ConfigEngineParts parts_;
    // Read by the log streaming thread without a lock: single bytes.
    std::array<std::atomic<uint8_t>, kClientSlots> subscriptions_{};
};

}  // namespace varn
