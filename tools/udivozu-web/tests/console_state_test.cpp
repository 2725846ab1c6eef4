// The web console's state against the configuration protocol of a running main thread over
// loopback TCP: what it learnt of the service goes when the service does, /metrics then says
// udivozu_up 0 and none of the service's gauges, and a service started again on the same port
// is shown afresh.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config_service.h"
#include "console_state.h"
#include "platform/tests/wait_for.h"

using namespace varn;
using namespace varn::testing;
using namespace std::chrono_literals;

namespace {

bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

}  // namespace

TEST(ConsoleState, ForgetsTheServiceWhenItsLinkDropsAndShowsARestartedOneAfresh) {
    auto svc = std::make_unique<ConfigService>("web_state");
    const int port = svc->port;
    udivozu::ConsoleState console("127.0.0.1", static_cast<uint16_t>(port));
    console.Start();
    // Subscribed once the confirmation of its subscription arrived: the first line it gets is the
    // NONE of its connection, and a line logged before the subscription itself is not sent to it.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& l : console.RecentLog(50))
            if (l.find("[CFGServer] SetClientLogLevel: ") != std::string::npos && l.find("LogLevel=0xff") != std::string::npos)
                return Has(console.MetricsText(), "udivozu_up 1");
        return false;
    }, 10s)) << console.MetricsText();
    // A call opens on node 3: the console sees it from the engine's line.
    ServiceLog("[Node=3] AutoOpenSession()->OK(Ses=7, Scenario=\"Greeting\")");
    ASSERT_TRUE(WaitFor([&] { return Has(console.MetricsText(), "udivozu_sessions_open 1"); }, 10s))
        << console.MetricsText();
    std::string metrics = console.MetricsText();
    EXPECT_TRUE(Has(metrics, "udivozu_nodes_served 1")) << metrics;
    EXPECT_TRUE(Has(metrics, "udivozu_link_state 0")) << metrics;
    EXPECT_NE(console.SnapshotJson().find("\"sessions\":[{\"session\":7,\"node\":3,"), std::string::npos);

    // The service goes: the console says so and keeps nothing of what it said.
    svc.reset();
    ASSERT_TRUE(WaitFor([&] { return Has(console.MetricsText(), "udivozu_up 0"); }, 10s)) << console.MetricsText();
    metrics = console.MetricsText();
    for (const char* gauge : {"udivozu_sessions_open", "udivozu_nodes_served", "udivozu_link_state",
                              "udivozu_config_clients", "udivozu_tariff_driver_ready"})
        EXPECT_EQ(metrics.find(std::string("\n") + gauge), std::string::npos) << gauge << "\n" << metrics;
    EXPECT_TRUE(Has(metrics, "udivozu_calls_offered_total 1")) << metrics;  // counters count on
    std::string state = console.SnapshotJson();
    EXPECT_EQ(state.rfind("{\"connected\":false,\"link\":{\"state\":-1,", 0), 0u) << state;
    EXPECT_NE(state.find("\"registration\":null,\"stats\":null,"), std::string::npos) << state;
    EXPECT_NE(state.find("\"sessions\":[],\"nodes\":[],\"scenarios\":[]"), std::string::npos) << state;

    // Started again on the same port: connected, and no session of the earlier run.
    ConfigService::Options o;
    o.Port = port;
    svc = std::make_unique<ConfigService>("web_state_again", o);
    ASSERT_TRUE(WaitFor([&] { return Has(console.MetricsText(), "udivozu_up 1"); }, 10s)) << console.MetricsText();
    metrics = console.MetricsText();
    EXPECT_TRUE(Has(metrics, "udivozu_sessions_open 0")) << metrics;
    EXPECT_TRUE(Has(metrics, "udivozu_nodes_served 0")) << metrics;
    EXPECT_TRUE(Has(metrics, "udivozu_reconnects_total 1")) << metrics;
    EXPECT_NE(console.SnapshotJson().find("\"sessions\":[],\"nodes\":[]"), std::string::npos) << console.SnapshotJson();
    console.Stop();
}
