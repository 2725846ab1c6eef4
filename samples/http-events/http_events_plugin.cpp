// HttpEvents.so: a plugin that lets programs outside the telephony system talk to it over HTTP.
// A small HTTP server (127.0.0.1 by default) raises external events, hands messages to scenario
// sessions and keeps the messages scenarios send to the plugin until a client collects them. Its
// settings file HttpEvents.ini lies beside the library:
//
//     [HTTP]
//     Address=127.0.0.1      ; where the server listens
//     Port=24090             ; 0: a free port, written to PortFile
//     PortFile=              ; a file that receives the port the server listens on
//     MaxBodyBytes=65536     ; larger requests are refused with 413
//     MaxQueuedMessages=100  ; kept per session for GET; the oldest goes first
//     MaxSessions=1000       ; sessions with kept messages; messages for more are refused
//     KeepSeconds=600        ; a session's messages not collected for so long are dropped
//     Threads=4              ; worker threads of the server
//     RequestSeconds=10      ; a request must arrive whole within this time
//     MaxHeaders=100         ; header lines of one request; more are refused with 431
//     LogFile=HttpEvents.log ; beside the library unless a full path: messages dropped or refused
//
// The server's threads only call the service's two callbacks, which queue work and return, and
// Command_Plugin only stores a copy: nothing here waits for the service, nor the service for it.
// Every answer, errors of the HTTP layer included, is a JSON object.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "events_http.h"
#include "platform/date_time.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/program_path.h"
#include "varn_plugin.h"

namespace {

constexpr const char* kName = "HttpEvents";
constexpr const char* kSection = "HTTP";

int ReadSetting(const std::string& ini, const char* key, int fallback, int least) {
    return std::max(least, varn::platform::ReadProfileInt(ini, kSection, key, fallback));
}

class HttpEventsPlugin {
public:
    HttpEventsPlugin(VarnPluginMessageCallback message, void* context)
        : message_(message), context_(context), server_(ReadGuard()) {
        const std::string ini = SettingsFile();
        httpevents::Limits limits;
        limits.MaxBodyBytes = static_cast<size_t>(ReadSetting(ini, "MaxBodyBytes", 65536, 1));
        limits.MaxQueuedMessages = static_cast<size_t>(ReadSetting(ini, "MaxQueuedMessages", 100, 1));
        limits.MaxSessions = static_cast<size_t>(ReadSetting(ini, "MaxSessions", 1000, 1));
        limits.KeepTime = std::chrono::seconds(ReadSetting(ini, "KeepSeconds", 600, 1));
        std::string log = varn::platform::ReadProfileString(ini, kSection, "LogFile", "HttpEvents.log");
        if (!log.empty() && !varn::platform::IsFullPath(log)) log = varn::platform::FolderOf(ini) + log;
        service_ = std::make_unique<httpevents::EventsService>(
            limits, [this](const std::string& name, const std::string& params) { return Raise(name, params); },
            [this](int32_t session, const std::string& data) { return Send(session, data); },
            [log](const std::string& line) {
                if (log.empty()) return;
                const std::string stamp = varn::platform::FormatDateTime("dd.mm.yyyy hh:nn:ss", varn::platform::LocalNow());
                varn::platform::AppendToFile(log, stamp + " " + kName + ": " + line + "\r\n");
            });

        const std::string address = varn::platform::ReadProfileString(ini, kSection, "Address", "127.0.0.1");
        const int port = varn::platform::ReadProfileInt(ini, kSection, "Port", 24090);
        const std::string portFile = varn::platform::ReadProfileString(ini, kSection, "PortFile", "");
        const int threads = std::clamp(varn::platform::ReadProfileInt(ini, kSection, "Threads", 4), 1, 64);
        server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        server_.set_read_timeout(5, 0);
        server_.set_write_timeout(5, 0);
        server_.set_keep_alive_max_count(20);
        httpevents::ServeEvents(server_, *service_);
        bound_ = port == 0 ? server_.bind_to_any_port(address) : (server_.bind_to_port(address, port) ? port : -1);
        if (bound_ > 0 && !portFile.empty()) varn::platform::ReplaceFile(portFile, std::to_string(bound_) + "\n");
        if (bound_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    ~HttpEventsPlugin() {
        // No callback after Finalize_Plugin: the server's threads end before it returns. Stop
        // shuts every client's connection, so none of them holds the join; it also works when
        // the listener has not begun to listen yet.
        connected_ = false;
        server_.Stop();
        if (thread_.joinable()) thread_.join();
    }

    void SetSysCall(VarnPluginSysCallCallback sysCall) { sysCall_.store(sysCall); }
    bool Keep(int32_t session, std::string_view data) { return service_->Keep(session, data); }

private:
    static std::string SettingsFile() {
        return varn::platform::FolderOf(varn::platform::LibraryPathOf(&kName)) + kName + ".ini";
    }
    static httpevents::GuardedServer::Guard ReadGuard() {
        const std::string ini = SettingsFile();
        httpevents::GuardedServer::Guard guard;
        guard.RequestTimeout = std::chrono::seconds(ReadSetting(ini, "RequestSeconds", 10, 1));
        guard.MaxHeaders = static_cast<size_t>(ReadSetting(ini, "MaxHeaders", 100, 1));
        return guard;
    }
    int32_t Raise(const std::string& name, const std::string& params) {
        VarnPluginSysCallCallback call = sysCall_.load();
        if (!connected_ || !call) return VARN_PLUGIN_SYSCALL_NO_HANDLER;
        return call(kName, VARN_PLUGIN_EVENT_NEW_SCENARIO, name.c_str(), params.c_str(), context_);
    }
    bool Send(int32_t session, const std::string& data) {
        if (!connected_ || !message_) return false;
        message_(session, kName, static_cast<int32_t>(data.size()), data.data(), context_);
        return true;
    }

    VarnPluginMessageCallback message_;
    void* context_;
    std::atomic<VarnPluginSysCallCallback> sysCall_{nullptr};
    std::atomic<bool> connected_{true};
    std::unique_ptr<httpevents::EventsService> service_;
    httpevents::GuardedServer server_;
    int bound_ = -1;
    std::thread thread_;
};

std::mutex g_lock;
std::unique_ptr<HttpEventsPlugin> g_plugin;
// Init_Plugin calls not yet finalised: the same file listed twice is one module, initialised
// twice; the second Finalize_Plugin must leave the first one's server running.
int g_users = 0;

}  // namespace

extern "C" {

VARN_EXPORT int32_t VARN_CALL Init_Plugin(const char** Name, VarnPluginMessageCallback MessageCallback,
                                          void* Context) {
    if (Name) *Name = kName;
    std::lock_guard g(g_lock);
    if (g_users++ == 0) g_plugin = std::make_unique<HttpEventsPlugin>(MessageCallback, Context);
    return 0;
}

VARN_EXPORT int32_t VARN_CALL Finalize_Plugin(void) {
    std::unique_ptr<HttpEventsPlugin> plugin;
    {
        std::lock_guard g(g_lock);
        if (g_users == 0 || --g_users > 0) return 0;
        plugin.swap(g_plugin);
    }
    plugin.reset();
    return 0;
}

VARN_EXPORT int32_t VARN_CALL Command_Plugin(int32_t Command, int32_t A, intptr_t B) {
    if (A < 0 || (A > 0 && !B)) return 1;
    std::lock_guard g(g_lock);
    if (!g_plugin) return 1;
    const std::string_view data(reinterpret_cast<const char*>(B), static_cast<size_t>(A));
    return g_plugin->Keep(Command, data) ? 0 : 1;
}

VARN_EXPORT int32_t VARN_CALL SetSysCall_Plugin(VarnPluginSysCallCallback SysCallCallback) {
    std::lock_guard g(g_lock);
    if (g_plugin) g_plugin->SetSysCall(SysCallCallback);
    return 0;
}

VARN_EXPORT int32_t VARN_CALL GetName_Plugin(const char** Name) {
    if (Name) *Name = kName;
    return 0;
}

}  // extern "C"
