#include "host/service_parts.h"

#include <mutex>

#include "cfgserver/config_redirects.h"
#include "cfgserver/config_startup.h"
#include "cfgserver/library_deployment.h"
#include "engine/engine_parts.h"
#include "host/service_bridges.h"

namespace varn {

namespace {

// The engine as the service runs it: while its table lives, the configuration protocol edits the
// table's scenario registry, timer and external events, redirect tables and plugins, and starts
// sessions through it.
class TServiceEngine : public TEngine, public ConfigSessionsPart {
public:
    explicit TServiceEngine(const SessionsTableContext& context)
        : TEngine(context), redirects_(Table().CallManager()) {
        ConfigEngineParts parts;
        parts.Sessions = this;
        parts.TimerEvents = &Table().TimerEvents();
        parts.Redirects = &redirects_;
        parts.Tariff = ServiceTariffStatistics();
        parts.ExternalEvents = &Table().ExternalEvents();
        parts.Plugins = &Table().Plugins();
        ConfigProtocol().SetEngineParts(parts);
        AttachTariffAnswers(&Table());
    }
    ~TServiceEngine() override {
        AttachTariffAnswers(nullptr);
        ConfigProtocol().SetEngineParts(ConfigEngineParts{});
    }

    TActiveSCNList& ScenarioRegistry() override { return Table().ActiveSessions(); }
    void TimerCallEvent(int32_t scenario) override { Table().TimerCallEvent(scenario); }
    int32_t QueueLength(int32_t queue) override { return Table().QueueLength(queue); }
    int32_t SessionNode(int32_t session) override {
        tSessionNodes nodes;
        Table().NodesOfSession(session, nodes);
        return nodes.size() == 0 ? -1 : nodes[0];
    }

private:
    TCallManagerRedirects redirects_;
};

}  // namespace

void RegisterServiceParts() {
    static std::once_flag once;
    std::call_once(once, [] {
        StartConfigProtocol();
        RegisterServiceBridges();
        MainThreadParts parts = RegisteredMainThreadParts();
        parts.Sessions = nullptr;
        parts.Deployment = &LibraryDeployment();
        parts.SessionsFactory = [](const SessionsTableContext& context) -> std::unique_ptr<SessionsTableParts> {
            return std::make_unique<TServiceEngine>(context);
        };
        RegisterMainThreadParts(parts);
    });
}

}  // namespace varn
