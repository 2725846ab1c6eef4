// The sample plugin HttpEvents.so and the sample IVR's Outbound scenario in the service (main
// thread in this process) against central-sim: an operator starts a call from a shell with curl
// through an external event, the scenario's steps reach the HTTP client, and a message-service
// report from the server starts a "New Message" session.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/chans_sessions.h"
#include "mainthread/main_thread.h"
#include "mainthread/tests/recording_parts.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/tests/wait_for.h"
#include "service_testing.h"
#include "services/external_events.h"

namespace varn::testing {
namespace {

// curl's answer body and, on its last line, the HTTP status.
std::string Curl(const std::string& arguments) {
    std::string out;
    if (FILE* p = ::popen(("curl -s -m 10 -w '\\n%{http_code}' " + arguments).c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

class HttpEventsEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = folder.Folder();
        std::filesystem::create_directories(root + "Scenarios");
        std::filesystem::create_directories(root + "Plugins");
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", root + "Scenarios/IVR.so");
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Plugins/HttpEvents.so", root + "Plugins/HttpEvents.so");
        std::ofstream(root + "Plugins/HttpEvents.ini") << "[HTTP]\r\nPort=0\r\nPortFile=" << root << "http.port\r\n";
        std::ofstream(root + "RoruduzuvUdivozu.Plugins.ini") << "[General]\r\nActivePlugins=HttpEvents.so\r\n";
        const std::string ini = folder.SettingsFile();
        // Scenario 1 calls the number each event names and tells the plugin its steps; scenario 2
        // calls a fixed number back on a new message.
        platform::WriteProfileString(ini, "Scenario.1", "Name", "IVR.so|Outbound");
        platform::WriteProfileString(ini, "Scenario.1", "AnnouncePhrase", "5");
        platform::WriteProfileString(ini, "Scenario.1", "ReportPlugin", "HttpEvents");
        platform::WriteProfileString(ini, "Scenario.1", "CallTimeout", "1500");
        platform::WriteProfileString(ini, "Scenario.2", "Name", "IVR.so|Outbound");
        platform::WriteProfileString(ini, "Scenario.2", "Number", "777");
        platform::WriteProfileString(ini, "ExternalEvents", "0", ExternalEventToText(MakeExternalEvent("Campaign", 1)));
        ASSERT_TRUE(sim.Start(kScript));
        MainThreadSetup setup = folder.Setup(&log, "127.0.0.1:" + std::to_string(sim.Port()));
        setup.Parts.Config = &config;
        setup.Parts.Tariff = &tariff;
        setup.Parts.SessionsFactory = EngineSessionsFactory();
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
        ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 20s)) << log.All();
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (auto text = platform::ReadWholeFile(root + "http.port"); text && !text->empty()) {
                url = "http://127.0.0.1:" + std::to_string(std::stoi(*text));
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(url.empty());
    }
    void TearDown() override {
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
            thread.reset();
        }
    }
    void Expect(const std::string& line) { ASSERT_EQ(sim.Control(line), "OK") << line << "\n" << sim.Record(); }

    static constexpr const char* kScript = R"(
set ownid 7
set service 3
set fragment 200ms
channel 3 type=ПА dir=двунапр name="Тел 3"
channel 4 type=ПА dir=двунапр name="Тел 4"
outcome 3 answer
expect register within 30s
expect msg 11 within 10s
)";
    TestProgramFolder folder{"http_events_e2e"};
    CentralSim sim;
    LogCapture log;
    RecordingConfig config;
    ReadyTariff tariff;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
    std::string url;
};

TEST_F(HttpEventsEndToEndTest, CurlStartsAnOutboundCallAndTheScenariosStepsReachTheClient) {
    EXPECT_EQ(Curl("-X POST -d Number=5551234 " + url + "/events/Campaign"), "{\"event\":\"Campaign\",\"result\":0}\n200");
    EXPECT_EQ(Curl("-X POST -d Number=1 " + url + "/events/Nothing"), "{\"event\":\"Nothing\",\"result\":-5}\n404");
    Expect("expect request contains 5551234 within 10s");
    ASSERT_TRUE(log.WaitFor("IVR Outbound Ses=1: node 3 taken, dialling", 10s)) << log.All();
    Expect("expect prefix 08 06 03 00 00 00 within 5s");  // cmStoreNumber on the granted node
    // Nobody answers: the scenario gives up after its call time-out, frees the node and ends.
    ASSERT_TRUE(log.WaitFor("IVR Outbound Ses=1: no answer within 1500 ms", 10s)) << log.All();
    Expect("expect free 3 within 5s");
    ASSERT_TRUE(log.WaitFor("[Ses=1] AutoSessionDestroy()->OK", 10s)) << log.All();
    // Every step the scenario logged reached the plugin, and the client collects them once.
    EXPECT_EQ(Curl(url + "/sessions/1/messages"),
              "{\"session\":1,\"messages\":[\"calling \\\"5551234\\\"\",\"node 3 granted\",\"node 3 taken, dialling\","
              "\"no answer within 1500 ms\"]}\n200");
    EXPECT_EQ(Curl(url + "/sessions/1/messages"), "{\"session\":1,\"messages\":[]}\n200");
    // A message for a session that has ended is dropped by the service.
    EXPECT_EQ(Curl("-X POST -d hello " + url + "/sessions/1/messages"), "{\"session\":1,\"queued\":true}\n202");
    ASSERT_TRUE(log.WaitFor("SYSTEM: onPlugInMsg -> [SES_idSRC=1,PLUGIN=HttpEvents] - FAIL (BAD SESSION)", 10s));
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

TEST_F(HttpEventsEndToEndTest, AMessageServiceReportStartsANewMessageSession) {
    // 212/0x65, scenario 2, identifier "A", type 129 (fax), kind 4, UIDL=u1.
    Expect("send hex D4 65 00 02000000 01000000 41 81 04 55 49 44 4C 3D 75 31 00");
    ASSERT_TRUE(log.WaitFor("SYSTEM: OnEventGenerateSCN [EventName=\"New Message\", ScnName=Outbound", 10s)) << log.All();
    EXPECT_TRUE(log.WaitFor("InCall.Msg.UIDL=u1|InCall.Msg.Type=FAX|", 1s)) << log.All();
    Expect("expect request contains 777 within 10s");
    // The session's call may reach the server before the table notes which session holds the
    // message.
    EXPECT_TRUE(WaitFor([] { return ChansSessions.load()->Messages().FindByUIDL("u1") == 1; }));
}

// A line break inside a parameter, from a client's form or from a message-service report, would
// make lines of the scenario's parameters of its own: the event opens no session.
TEST_F(HttpEventsEndToEndTest, AParameterWithALineBreakOpensNoSession) {
    EXPECT_EQ(Curl("-X POST -d Number=5%0D%0ASystem.Maratory%3D0 " + url + "/events/Campaign"),
              "{\"event\":\"Campaign\",\"result\":0}\n200");
    ASSERT_TRUE(log.WaitFor("SYSTEM: OnEventGenerateSCN [EventName=\"Campaign\"] refused: a line break in the "
                            "parameter \"User.Number\"")) << log.All();
    // 212/0x65 for scenario 2, property UIDL=u CR LF 1.
    Expect("send hex D4 65 00 02000000 01000000 41 81 04 55 49 44 4C 3D 75 0D 0A 31 00");
    ASSERT_TRUE(log.WaitFor("SYSTEM: OnEventGenerateSCN [EventName=\"New Message\"] refused: a line break in the "
                            "parameter \"InCall.Msg.UIDL\"")) << log.All();
    EXPECT_EQ(log.Count("ScnName="), 0u) << log.All();
    EXPECT_EQ(log.Count("AutoSessionDestroy"), 0u) << log.All();
}

}  // namespace
}  // namespace varn::testing
