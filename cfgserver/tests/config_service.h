// A running main thread with the configuration protocol attached, a real scenario registry and
// the real server transport library, for tests that speak to it over loopback TCP.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfg_test_client.h"
#include "cfgserver/config_redirects.h"
#include "cfgserver/main_thread_protocol.h"
#include "mainthread/main_thread.h"
#include "mainthread/tests/recording_parts.h"
#include "platform/profile.h"
#include "platform/wire.h"
#include "scenarios/active_scn_list.h"
#include "scenarios/del_scenario_task.h"
#include "services/timer_events.h"
#include "service_testing.h"
#include "settings/settings.h"

namespace varn::testing {

// The protocol as the service runs it; the lines it is handed are also kept for the test.
class RecordingProtocol : public TMainThreadConfigProtocol {
public:
    // The line is captured before the base class handles it, so a test that reacts to an effect of
    // the base call already finds the line in the log.
    void SendLogLine(std::string_view text, int32_t target) override {
        log.SendLogLine(text, target);
        TMainThreadConfigProtocol::SendLogLine(text, target);
    }
    LogCapture log;
};

// The channel sessions table as far as the protocol reaches it: the registry and the engine calls.
class RegistrySessions : public RecordingSessions, public ConfigSessionsPart {
public:
    RegistrySessions(const std::string& settings, const std::string& folder) : registry(settings, folder) {}
    TActiveSCNList& ScenarioRegistry() override { return registry; }
    void TimerCallEvent(int32_t scenario) override { timerCalls.push_back(scenario); }
    // Queue 11 answers 5, queue 12 answers -3 and other numbers -1, so a test can tell an ordinary
    // length, a negative one and the default apart.
    int32_t QueueLength(int32_t queue) override { return queue == 11 ? 5 : queue == 12 ? -3 : -1; }
    DeleteOutcome DeletePostponedScenario(int32_t id) override {
        // The name is read before the deletion, because the id may no longer be found afterwards.
        // An unknown id leaves the name empty, while the state text still comes from what
        // DeleteScenario returns.
        TActiveSCNListDescriber d;
        std::string name = registry.GetScenarioByID(id, d) ? d.Name : std::string();
        return {name, std::string(ScenarioStateName(registry.DeleteScenario(id)))};
    }
    TActiveSCNList registry;
    std::vector<int32_t> timerCalls;
};

// Tariff statistics: the overall value 777, each driver's record marked with its number.
class TestTariff : public ConfigTariffPart {
public:
    // The driver number is read at byte 4 of the record and the value written at byte 12. Driver 3
    // gives 103 and the return value 1; a negative driver asks for the overall value and returns
    // 0.
    int32_t TariffDriverStatistic(TariffStatisticRec& rec) override {
        const int32_t driver = WireReader::load<int32_t>(rec.data() + 4);
        const int32_t value = driver < 0 ? 777 : 100 + driver;
        std::memcpy(rec.data() + 12, &value, 4);
        return driver < 0 ? 0 : 1;
    }
};

// Library names are appended to this directly, so the build must define the folder with a
// separator at its end.
inline const std::string kTestLibs = VARN_SCENARIO_TESTLIBS_DIR;

class ConfigService {
public:
    struct Options {
        std::string Primary = "127.0.0.1:1";  // nothing listens there
        bool WithSessions = true;
        std::string ListenAddress;  // empty: the default
        int Port = 0;               // the configuration port; 0: a free one
    };
    explicit ConfigService(const std::string& name) : ConfigService(name, Options{}) {}
    // Order matters here: the libraries are in place before the registry is built on their folder,
    // and the protocol has its engine parts before the thread starts to use it. The constructor
    // returns once the server listens, and throws otherwise.
    ConfigService(const std::string& name, Options options) : folder(name) {
        const std::string scenarios = folder.Folder() + "Scenarios/";
        std::filesystem::create_directories(scenarios);
        // copy_file throws when the target exists, so the program folder has to be a fresh one.
        for (const char* lib : {"two_scenarios.so", "recording_scenario.so", "missing_export_scenario.so"})
            std::filesystem::copy_file(kTestLibs + lib, scenarios + lib);
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", scenarios + "IVR.so");
        MainThreadSetup setup = folder.Setup(nullptr, options.Primary, {}, options.Port);
        if (!options.ListenAddress.empty())
            platform::WriteProfileString(folder.SettingsFile(), "Common", "ConfigListenAddress", options.ListenAddress);
        if (options.WithSessions) sessions = std::make_unique<RegistrySessions>(folder.SettingsFile(), scenarios);
        ConfigEngineParts parts;
        // Null without sessions; the redirects then stay unset too, while the tariff part is
        // present in both cases.
        parts.Sessions = sessions.get();
        if (sessions) {
            tAutoCallManager::Options cm;
            cm.SettingsFileName = folder.SettingsFile();
            callManager = std::make_unique<tAutoCallManager>(std::move(cm));
            redirects = std::make_unique<TCallManagerRedirects>(*callManager);
            parts.Redirects = redirects.get();
        }
        parts.Tariff = &tariff;
        protocol.SetEngineParts(parts);
        setup.Parts.Config = &protocol;
        setup.Parts.Sessions = sessions.get();
        // Built through a factory so that StartListening can make the thread itself. Capturing by
        // reference is fine because the lambda is used only inside this constructor.
        const auto make = [&] { return std::make_unique<TRoruduzuvUdivozuMainThread>(setup); };
        // A port the test names is not replaced by another when it is taken.
        const bool listening =
            options.Port ? (thread = make(), log().WaitFor("[CFGServer] Starting config server on port " +
                                                            std::to_string(options.Port) + ": OK"))
                         : folder.StartListening(thread, log(), make);
        // The collected log goes into the exception text, so the test output shows how far the
        // start got.
        if (!listening) throw std::runtime_error("config server did not start:\n" + log().All());
        // With Options::Port 0 the number is chosen during the start, so it is taken from the
        // settings in force now.
        port = CurrentSettings().ConfigIPPort;
        if (sessions) {
            TRoruduzuvUdivozuMainThread* t = thread.get();
            // A released scenario is passed to the main thread as a task. The callback holds a
            // plain pointer to that thread, which is why the destructor clears it before the
            // registry is destroyed.
            sessions->registry.SetOnScenarioReleased(
                DelScenarioTaskPoster([t](const void* d, uint32_t n, uint8_t k) { t->AddTask(d, n, k); }));
        }
    }
    ~ConfigService() {
        // The thread is stopped and joined first, since it works through plain pointers to the
        // protocol and sessions, which are destroyed after this body.
        thread->Terminate();
        thread->WaitFor();
        thread.reset();
        if (sessions) sessions->registry.SetOnScenarioReleased(nullptr);
    }
    LogCapture& log() { return protocol.log; }

    // A connected client and its ClientID (from the "Client IN" line naming its port).
    std::unique_ptr<CfgTestClient> Connect(int32_t* id = nullptr) {
        auto c = std::make_unique<CfgTestClient>();
        if (!c->Connect(port)) return nullptr;
        // The client's own port tells its log line from those of other clients. Below, the end of
        // the line is compared: a plain search for port 5012 would also match 50123.
        const std::string tail = " = 127.0.0.1:" + std::to_string(c->LocalPort());
        if (!log().WaitFor(tail)) return nullptr;
        for (const std::string& l : log().Lines()) {
            const size_t at = l.find("[CFGServer] Client IN: ");
            if (at != std::string::npos && l.size() >= tail.size() &&
                l.compare(l.size() - tail.size(), tail.size(), tail) == 0) {
                // 23 is the length of the "Client IN" prefix, and stoi stops after the digits of
                // the id. The loop runs on, so if a port was used twice the latest connection
                // wins.
                if (id) *id = std::stoi(l.substr(at + 23));
            }
        }
        c->Next(111);  // the link state every new client gets
        return c;
    }

    // Members are destroyed from the bottom up: the redirects go before the call manager they
    // refer to, and the folder goes last.
    TestProgramFolder folder;
    TestTariff tariff;
    RecordingProtocol protocol;
    std::unique_ptr<RegistrySessions> sessions;
    std::unique_ptr<tAutoCallManager> callManager;
    std::unique_ptr<TCallManagerRedirects> redirects;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
    uint16_t port = 0;
};

// Message builders.
inline std::string Msg(uint8_t code, std::string_view rest = {}) {
    // The code becomes the first byte and the rest follows unchanged; a string_view with an
    // explicit length may carry zero bytes.
    std::string m(1, static_cast<char>(code));
    m += rest;
    return m;
}
// The zero byte ends the name, and the parameters run to the end of the message without one. Name
// "a" with parameters "b" gives 1 + 4 + 1 + 1 + 1 = 8 bytes.
inline std::string ScenarioMsg(uint8_t code, int32_t id, std::string_view name, std::string_view params) {
    std::string m = Msg(code, Le32(id));
    m += name;
    m += '\0';
    m += params;
    return m;
}
inline std::string UploadPacket(std::string_view name, int32_t count, int32_t index, std::string_view data) {
    std::string m;
    // The name fills a field of fixed width, so the data begins at the same offset whatever the
    // name's length.
    WireWriter(m).u8(100).zeros(12).i32(count).i32(index).fixedText(name, 255).bytes(data);
    return m;
}

}  // namespace varn::testing
