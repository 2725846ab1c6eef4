// The administration views of a running service, the real executable against central-sim, while
// a call is live: udivozu-cfg lists the engine's own table of open sessions with their nodes,
// scenarios and opening times, and the global options may follow the subcommand.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/tests/program_process.h"
#include "platform/profile.h"
#include "platform/tests/child_process.h"
#include "service_testing.h"

namespace varn::testing {
namespace {

class LiveCallViews : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder / "Scenarios");
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", folder / "Scenarios/IVR.so");
        const std::string ini = folder / "RoruduzuvUdivozu.ini";
        // A greeting of ten fragments and a long wait for the key: the call stays up.
        for (auto [key, value] : {std::pair{"Name", "IVR.so|Greeting"}, {"GreetingPhrase", "1,1,1,1,1,1,1,1,1,1"},
                                  {"DigitTimeout", "60000"}, {"TariffDriver", "-1"}})
            platform::WriteProfileString(ini, "Scenario.1", key, value);
        ASSERT_TRUE(sim.Start(R"(
set ownid 7
set service 3
set fragment 2s
channel 4 type=ПА dir=двунапр name="Тел 4"
)"));
        platform::WriteProfileString(ini, "Server", "Name", "127.0.0.1:" + std::to_string(sim.Port()));
        configPort = EphemeralPort();
        platform::WriteProfileInt(ini, "Common", "ConfigIPPort", configPort);
        app = std::make_unique<Child>(folder, std::vector<std::string>{"-d"});
        ASSERT_TRUE(app->started());
        Expect("expect register within 30s");
        Expect("expect msg 11 within 10s");
    }
    void TearDown() override {
        if (!app) return;
        app->Signal(SIGINT);
        EXPECT_EQ(app->Wait(), 0) << app->Output();
    }
    void Expect(const std::string& line) {
        ASSERT_EQ(sim.Control(line), "OK") << line << "\n" << sim.Record() << folder.LogContent();
    }
    // udivozu-cfg with the port first and the rest as given; its output and exit code.
    std::pair<int, std::string> Tool(std::vector<std::string> args) {
        args.insert(args.begin(), {std::string(VARN_DIST_DIR) + "/tools/udivozu-cfg", "--port", std::to_string(configPort)});
        ChildProcess tool;
        if (!tool.Start(args)) return {-1, ""};
        const int code = tool.Wait(30s);
        return {code, tool.Output()};
    }

    ProgramFolder folder;
    CentralSim sim;
    std::unique_ptr<Child> app;
    uint16_t configPort = 0;
};

TEST_F(LiveCallViews, TheEngineTableShowsTheCallWithItsNodeScenarioAndOpening) {
    Expect("call 4 scenario 1 route Main");
    Expect("expect take 4 within 5s");
    Expect("expect cmConnectVoice 4 within 5s");  // the greeting plays: the call is live

    auto [code, json] = Tool({"sessions", "--json"});
    ASSERT_EQ(code, 0) << json;
    const std::string head = "[{\"session\":1,\"node\":4,\"scenario\":1,\"name\":\"IVR.so|Greeting\",\"since\":\"";
    ASSERT_EQ(json.rfind(head, 0), 0u) << json;
    const std::string since = json.substr(head.size(), 19);  // yyyy-mm-dd hh:nn:ss
    EXPECT_EQ(since.size(), 19u);
    EXPECT_EQ(since[4], '-');
    EXPECT_EQ(since[13], ':');
    // The step as the session reported it.
    EXPECT_NE(json.find("\"step\":\"Greeting\"", head.size()), std::string::npos) << json;

    auto [sessionsCode, table] = Tool({"sessions"});
    EXPECT_EQ(sessionsCode, 0);
    EXPECT_EQ(table, "SESSION  NODE  SCENARIO           SINCE                STEP\n"
                     "1        4     1 IVR.so|Greeting  " + since + "  Greeting\n");
    auto [nodesCode, nodes] = Tool({"nodes"});
    EXPECT_EQ(nodesCode, 0);
    EXPECT_EQ(nodes, "NODE  SESSION  SCENARIO  SINCE                DOING\n"
                     "4     1        1         " + since + "  Greeting\n");
    auto [statusCode, status] = Tool({"status"});
    EXPECT_EQ(statusCode, 0);
    EXPECT_NE(status.find("Sessions open: 1\nNodes served:  1\n"), std::string::npos) << status;
    auto [jsonCode, statusJson] = Tool({"status", "--json", "--timeout", "10"});
    EXPECT_EQ(jsonCode, 0) << statusJson;
    EXPECT_NE(statusJson.find("\"sessions_open\":1,\"nodes_served\":1,"), std::string::npos) << statusJson;

    // Gone with the call.
    Expect("caller 4 hangup");
    Expect("expect free 4 within 5s");
    ASSERT_TRUE(WaitFor([&] { return folder.LogContent().find("[Ses=1] AutoSessionDestroy()->OK") != std::string::npos; },
                        10s));
    EXPECT_EQ(Tool({"sessions"}).second, "no open sessions\n");
    EXPECT_EQ(Tool({"nodes", "--json"}).second, "[]\n");
}

}  // namespace
}  // namespace varn::testing
