/*
 * Binds the configuration protocol to a running main thread. An adapter turns what the protocol
 * asks of its host into calls on the thread, its setup and its configuration server, while the
 * thread's log streamer feeds lines back into the protocol. Attaching creates the adapter first
 * and connects the streamer last; detaching runs in the opposite order, so that no streamed line
 * meets a protocol without a host.
 */
#include "cfgserver/main_thread_protocol.h"

#include "transport/tpkt_server_wrapper.h"
#include "log/service_log.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "platform/date_time.h"

namespace varn {

// The main thread as the protocol sees it. Sends are made from the main thread and the log
// streaming thread; the configuration server object exists before any client can subscribe.
class TMainThreadHost : public ConfigServerHost {
public:
    explicit TMainThreadHost(TRoruduzuvUdivozuMainThread& thread) : thread_(thread) {}

    bool SendToClient(int32_t client, std::string_view message) override {
        // The server is looked up anew for each send and may be null; the caller then gets false,
        // just as for a send that fails.
        tTPKTServerWrapper* server = thread_.ConfigServer();
        return server && server->SendToClient(client, message.data(), static_cast<int32_t>(message.size()));
    }
    bool SendToAll(std::string_view message) override {
        tTPKTServerWrapper* server = thread_.ConfigServer();
        return server && server->SendToAll(message.data(), static_cast<int32_t>(message.size()));
    }
    void SetClientLastSeen(int32_t client, uint32_t tick) override { thread_.SetClientLastSeen(client, tick); }
    uint32_t TickCount() override { return platform::TickCount(); }
    platform::DateTime LocalNow() override {
        // A clock given in the setup wins over the system clock.
        const platform::Clock* clock = thread_.Setup().Clock;
        return (clock ? *clock : platform::SystemClock()).Now();
    }
    uint8_t LinkState() override { return varn::LinkState.load(); }
    int32_t RegistrationResult() override { return thread_.RegistrationResult(); }
    bool CurrentConnection(std::string& server) override {
        // The out parameter is overwritten in either case; an empty text is what makes the result
        // false.
        server = thread_.Link().CurrentConnectionParams();
        return !server.empty();
    }
    void ReconnectWithNewSettings() override {
        thread_.Blk().SetHardwareLinkDown(true);
        thread_.ResetConnection();
    }
    std::string SettingsFileName() override { return thread_.Setup().SettingsFileName; }
    std::string ProgramFolder() override { return thread_.Setup().ProgramFolder; }
    std::string ScenariosFolder() override { return thread_.ScenariosFolder(); }
    void CheckScenarioLibraries() override {
        if (LibraryDeploymentPart* d = thread_.Setup().Parts.Deployment) d->CheckScenarioLibraries(thread_.Setup().ProgramFolder);
        else ServiceLog("[CFGServer] FILE: no library deployment: the file stays beside the program");
    }
    void CheckPluginLibraries() override {
        // The deployment part is optional. Without it this does nothing and logs nothing, unlike
        // the scenario check above.
        if (LibraryDeploymentPart* d = thread_.Setup().Parts.Deployment) d->CheckPluginLibraries(thread_.Setup().ProgramFolder);
    }

private:
    TRoruduzuvUdivozuMainThread& thread_;
};

TMainThreadConfigProtocol::TMainThreadConfigProtocol() = default;

// Detaching here, while the base class and host_ are still whole, keeps the streamer from calling
// an object that is being destroyed.
TMainThreadConfigProtocol::~TMainThreadConfigProtocol() { AttachMainThread(nullptr); }

void TMainThreadConfigProtocol::AttachMainThread(TRoruduzuvUdivozuMainThread* thread) {
    // Attaching the same thread again changes nothing, so the streamer stays connected and the
    // host object stays the same.
    if (thread_ == thread) return;
    if (thread_) {
        // Once this returns the streaming thread no longer calls us.
        thread_->LogStreamer().SetConfigClientsOutput(nullptr);
        // The base class lets go of its pointer before the object behind it is destroyed.
        SetHost(nullptr);
        host_.reset();
    }
    thread_ = thread;
    if (thread_) {
        host_ = std::make_unique<TMainThreadHost>(*thread_);
        SetHost(host_.get());
        // Comes last, because a line may be streamed as soon as the output is set and sending it
        // needs the host.
        thread_->LogStreamer().SetConfigClientsOutput(this);
    }
}

}  // namespace varn
