// The parts of the service that the main thread and the server link call but that are built on
// top of them: the channel sessions table, the configuration protocol, the tariff bridge and the
// library deployment. host/ makes them and hands them to the main thread in its setup
// (MainThreadSetup::Parts); where one is missing the main thread does what the service does
// without that object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

class TBLK;
class ChannelRec;
class TRoruduzuvUdivozuMainThread;

// Incoming call record (message 110, 48 bytes), as the channel sessions table takes it.
struct IncomingCallRec {
    int32_t Node = -1;
    int32_t AONIndex = 0;
    int32_t CallParam1 = 0;
    int32_t CallParam2 = 0;  // the record's second parameter less one
    int32_t ScenarioNumber = 0;
    std::string Root;  // route name, at most 15 characters
    int32_t SignSpec = 0;
};

// The channel sessions table as the main thread calls it (tChansSessions implements it).
class SessionsTableParts {
public:
    virtual ~SessionsTableParts() = default;
    // Start-up and teardown: the hardware control object's event slots and the system timers'
    // handler point at the table while attached.
    virtual void AttachBlkEvents() = 0;
    virtual void DetachBlkEvents() = 0;
    virtual void CloseAllSessions() = 0;  // waits up to about a minute
    // Server messages.
    virtual void SetupChannel(const ChannelRec& rec) = 0;
    virtual void IncomingCall(const IncomingCallRec& call, int32_t category) = 0;
    virtual void ServerLinkLost() = 0;
    virtual void HardwareStopped() = 0;
    virtual void DeliverCollected(int32_t sessionID, std::string_view data, int32_t kind, bool final) = 0;
    virtual void DeliverSingle(int32_t sessionID, std::string_view data, int32_t kind, uint8_t flag) = 0;
    virtual void DeliverConferenceReply(int32_t sessionID, int32_t value, std::string_view text) = 0;
    virtual void TransferCommand(std::string_view message) = 0;       // 17, after the code byte
    virtual void NodeRequestAnswer(std::string_view payload) = 0;     // 118, whole payload
    virtual void MessageServiceReport(std::string_view payload) = 0;  // 212/0x65, whole payload
    // Subscription lists the table keeps, restored after a registration.
    virtual std::vector<int32_t> CallManagerList() = 0;
    virtual std::vector<int32_t> ConnManagerList() = 0;
    virtual std::vector<int32_t> ConfManagerList() = 0;
    // Internal tasks.
    virtual void AutoScenarioInRedir(int32_t subKind, int32_t sessionID, std::string_view record) = 0;
    struct DeleteOutcome {
        std::string ScenarioName;  // empty when unknown
        std::string StateName;     // "None", "Active", "Deleted", "Deleting"
    };
    virtual DeleteOutcome DeletePostponedScenario(int32_t scenarioNumber) = 0;
    // True when the session stayed open; its identifier through sessionID.
    virtual bool GenerateScenario(std::string_view eventName, int32_t scenarioNumber, std::string_view params,
                                  int32_t* sessionID = nullptr) = 0;
    // Empty data is passed as absent.
    virtual void DeliverPluginMessage(int32_t sessionID, std::string_view pluginName, const std::string_view* data) = 0;
    // Every pass of the loop: start automatic sessions of the libraries that ask for one.
    virtual void PollAutomaticScenarios() = 0;
};

// The administration protocol spoken with configuration clients.
class ConfigProtocolParts {
public:
    virtual ~ConfigProtocolParts() = default;
    virtual void ResetClients() = 0;  // all 256 slots: no subscriptions
    // The server transport's thread, before the task for the event is queued.
    virtual void ClientLinkEvent(int32_t client, const char* address, int32_t port, bool connected) = 0;
    virtual void ClearSubscriptions(int32_t client) = 0;
    virtual void ClientCommand(int32_t client, std::string_view message) = 0;
    virtual void SendCfgText(int32_t identifier, std::string_view text) = 0;
    virtual void SendLinkState(int32_t client, uint8_t state) = 0;  // -1: all clients
    virtual void SendStatistics() = 0;
    virtual void SendKeepAlive() = 0;
    virtual void SendRegistrationResult(int32_t result) = 0;
    virtual void SendScenarioTable() = 0;
    // The thread the protocol runs on: given before the thread starts, none after it has ended
    // (before its log streaming stops).
    virtual void AttachMainThread(TRoruduzuvUdivozuMainThread* /*thread*/) {}
    // Where the configuration server listens; the loopback unless the settings widen it.
    virtual std::string ListenAddress() { return "127.0.0.1"; }
};

// The tariff library bridge.
class TariffParts {
public:
    virtual ~TariffParts() = default;
    virtual int32_t TariffInit(int32_t clientKind, uint32_t& err) = 0;
    virtual int32_t TariffRunningNotify(int32_t n1, int32_t n2, int32_t n3, int32_t n4, int32_t n5, int32_t flag,
                                        uint32_t& err, int32_t timeout) = 0;
    virtual int32_t TariffFinish(uint32_t* err, bool final) = 0;
};

// Scenario and plugin libraries dropped beside the program, moved into their folders at start.
class LibraryDeploymentPart {
public:
    virtual ~LibraryDeploymentPart() = default;
    // programFolder with its trailing separator.
    virtual void CheckScenarioLibraries(const std::string& programFolder) = 0;
    virtual void CheckPluginLibraries(const std::string& programFolder) = 0;
};

// What the main thread hands the channel sessions table it creates.
struct SessionsTableContext {
    TBLK* Blk = nullptr;
    std::string SettingsFileName;
    std::string ScenariosFolder;  // with its trailing separator
    // The main thread's AddTask(Data, Length, Kind), callable from any thread.
    std::function<void(const void* data, uint32_t length, uint8_t kind)> AddTask;
    // Whether the main thread still takes tasks (it has not been asked to stop).
    std::function<bool()> IsRunning;
};
// Creates the table (and the engine services it owns) in the main thread's constructor, after the
// hardware control object; the main thread destroys it in its destructor, before that object.
using SessionsTableFactory = std::function<std::unique_ptr<SessionsTableParts>(const SessionsTableContext&)>;

struct MainThreadParts {
    // Either an object that outlives the main thread, or a factory whose object the main thread owns.
    SessionsTableParts* Sessions = nullptr;
    SessionsTableFactory SessionsFactory;
    ConfigProtocolParts* Config = nullptr;
    TariffParts* Tariff = nullptr;
    LibraryDeploymentPart* Deployment = nullptr;
};

// What TariffInit reports when no tariff bridge is registered: no tariff settings anywhere.
inline constexpr uint32_t kTariffNotConfigured = 0xF0000011;

}  // namespace varn
