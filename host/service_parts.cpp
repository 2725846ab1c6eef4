/*
 * Assembles the objects behind the main thread and connects them to the sessions table.
 * TServiceParts owns the bridges, the configuration protocol and the library deployment, and Setup
 * lends them to the main thread as plain pointers together with a factory. The factory builds a
 * TSessions, which plugs itself into the configuration protocol and the tariff bridge and unplugs
 * itself when destroyed. Requests thus go down through one TBridges object, while tariff answers
 * come back up through the delivery callback.
 */
#include "host/service_parts.h"

#include "bridges/recording_bridge.h"
#include "bridges/tariff_bridge.h"
#include "cfgserver/config_protocol_parts.h"
#include "cfgserver/config_redirects.h"
#include "cfgserver/library_deployment.h"
#include "cfgserver/main_thread_protocol.h"
#include "engine/chans_sessions.h"
#include "log/service_log.h"
#include "platform/profile.h"
#include "settings/settings.h"

namespace varn {

// The tariff and recording bridges, one of each for the service: the main thread starts,
// notifies and finishes the tariff library, the table's system calls reach both, and the
// configuration clients read the drivers' statistics.
class TServiceParts::TBridges : public TariffParts,
                                public TariffBridgePart,
                                public RecordingBridgePart,
                                public ConfigTariffPart {
public:
    TTariffBridge& Tariff() { return tariff_; }

    int32_t TariffInit(int32_t clientKind, uint32_t& err) override { return tariff_.TariffInit(clientKind, err); }
    int32_t TariffRunningNotify(int32_t n1, int32_t n2, int32_t n3, int32_t n4, int32_t n5, int32_t flag,
                                uint32_t& err, int32_t timeout) override {
        return tariff_.TariffRunningNotify(n1, n2, n3, n4, n5, flag, err, timeout);
    }
    int32_t TariffFinish(uint32_t* err, bool final) override { return tariff_.TariffFinish(err, final); }
    int32_t TariffCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) override {
        return tariff_.TariffCommand(sessionID, code, data, errorOut);
    }
    // The error code ends here; a caller learns of a failure from the return value alone.
    int32_t TariffDriverStatistic(TariffStatisticRec& record) override {
        uint32_t err = 0;
        return tariff_.TariffDriverStatistic(record.data(), &err);
    }

    // Returns nothing, so the caller cannot see a failed start of the library; the log line, with
    // the code from err, is what remains of it.
    void Initialize(Notification onNotification) override {
        int32_t err = 0;
        if (recording_.RecordingInit(std::move(onNotification), &err) != 0)
            ServiceLog("SYSTEM: Recording library is not available, error " + std::to_string(err));
    }
    void Finalize() override {
        int32_t err = 0;
        recording_.RecordingFinish(&err);
    }
    int32_t RecordingStartPlay(int32_t node, const char* fileName, int32_t* err) override {
        return recording_.RecordingStartPlay(node, fileName, err);
    }
    int32_t RecordingStopPlay(int32_t node, int32_t* err) override { return recording_.RecordingStopPlay(node, err); }
    int32_t RecordingStartRecord(int32_t node, const char* fileName, int32_t* err) override {
        return recording_.RecordingStartRecord(node, fileName, err);
    }
    int32_t RecordingStopRecord(int32_t node, int32_t* err) override { return recording_.RecordingStopRecord(node, err); }

private:
    TTariffBridge tariff_;
    TRecordingBridge recording_;
};

// The channel sessions table as the service runs it: while it lives, the configuration protocol
// edits its scenario registry, timer and external events, redirect tables and plugins and starts
// sessions through it, and the tariff library's answers go to its sessions.
class TServiceParts::TSessions : public tChansSessions {
public:
    // The base is built first, before bridges_ is set, so its options come from the parameter
    // through a static function. CallManager() can be called in the list because the base is
    // complete by then.
    TSessions(const SessionsTableContext& context, TBridges& bridges, TConfigProtocol& config)
        : tChansSessions(context, TableOptions(bridges)), bridges_(bridges), config_(config), view_(*this),
          redirects_(CallManager()) {
        ConfigEngineParts parts;
        parts.Sessions = &view_;
        parts.TimerEvents = &TimerEvents();
        parts.Redirects = &redirects_;
        parts.Tariff = &bridges_;
        parts.ExternalEvents = &ExternalEvents();
        parts.Plugins = &Plugins();
        config_.SetEngineParts(parts);
        // The callback captures this, so it must be removed before the table goes. It returns true
        // whatever DeliverStraight leaves in error.
        bridges_.Tariff().SetSessionDelivery([this](int32_t sessionID, uint32_t code, void* record) {
            int32_t error = 0;
            DeliverStraight(sessionID, code, record, &error);  // an ended session: nothing to deliver to
            return true;
        });
    }
    // Both links are cut in the destructor's body, while the members and the base table still
    // exist; left in place, the bridge and the protocol would keep pointers into a destroyed
    // table.
    ~TSessions() override {
        bridges_.Tariff().SetSessionDelivery(nullptr);
        config_.SetEngineParts(ConfigEngineParts{});
    }

private:
    // The table as the configuration protocol sees it.
    class TConfigView : public ConfigSessionsPart {
    public:
        explicit TConfigView(tChansSessions& table) : table_(table) {}
        TActiveSCNList& ScenarioRegistry() override { return table_.ActiveSessions(); }
        void TimerCallEvent(int32_t scenario) override { table_.TimerCallEvent(scenario); }
        int32_t QueueLength(int32_t queue) override { return table_.QueueLength(queue); }
        // A session may hold several nodes, and the first in the list stands for it: nodes 4 and 7
        // give 4, no nodes give -1.
        int32_t SessionNode(int32_t session) override {
            tSessionNodes nodes;
            table_.NodesOfSession(session, nodes);
            return nodes.size() == 0 ? -1 : nodes[0];
        }

    private:
        tChansSessions& table_;
    };

    static tChansSessions::Options TableOptions(TBridges& bridges) {
        tChansSessions::Options options;
        options.Services.Tariff = &bridges;
        options.Services.Recording = &bridges;
        return options;
    }

    TBridges& bridges_;
    TConfigProtocol& config_;
    TConfigView view_;
    TCallManagerRedirects redirects_;
};

TServiceParts::TServiceParts()
    : bridges_(std::make_unique<TBridges>()),
      config_(std::make_unique<TMainThreadConfigProtocol>()),
      deployment_(std::make_unique<TLibraryDeployment>()) {}

// Defined here, where TBridges is a complete type, because unique_ptr cannot delete an incomplete
// one.
TServiceParts::~TServiceParts() = default;

// Ownership stays with this object: the setup carries raw pointers, and the factory keeps this to
// reach the bridges and the protocol when it is called later.
MainThreadSetup TServiceParts::Setup() {
    MainThreadSetup setup = DefaultMainThreadSetup();
    MainThreadParts& parts = setup.Parts;
    parts.Config = config_.get();
    parts.Tariff = bridges_.get();
    parts.Deployment = deployment_.get();
    parts.SessionsFactory = [this](const SessionsTableContext& context) -> std::unique_ptr<SessionsTableParts> {
        return std::make_unique<TSessions>(context, *bridges_, *config_);
    };
    return setup;
}

// Needs no TServiceParts: a temporary bridge writes the configuration and is gone at the end of
// the statement.
void WriteDefaultTariffConfigCommand(const CommandMode&) {
    const std::string password =
        platform::ReadProfileString(SettingsFileName(), "Tariff", "DefaultPassword", kDefaultTariffPassword);
    TTariffBridge().WriteDefaultTariffConfig(password);
}

}  // namespace varn
