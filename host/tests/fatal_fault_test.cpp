// A scenario library that writes through a null pointer, run by the real service against
// central-sim: the service's last line names the signal, the library and the session, and the
// process ends with a failure status for the service manager to restart it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/tests/program_process.h"
#include "platform/profile.h"
#include "service_testing.h"

namespace varn::testing {
namespace {

TEST(FatalFault, ACrashInAScenarioLibraryLeavesOneLastLineAndAFailureStatus) {
    ProgramFolder folder;
    std::filesystem::create_directories(folder / "Scenarios");
    std::filesystem::copy_file(std::string(VARN_ENGINE_TESTLIBS_DIR) + "engine_scenario.so",
                               folder / "Scenarios/engine_scenario.so");
    CentralSim sim;
    ASSERT_TRUE(sim.Start(R"(
set ownid 7
set service 3
channel 1 type=ПА dir=двунапр name="Тел 1"
)"));
    const std::string ini = folder / "RoruduzuvUdivozu.ini";
    platform::WriteProfileString(ini, "Server", "Name", "127.0.0.1:" + std::to_string(sim.Port()));
    platform::WriteProfileInt(ini, "Common", "ConfigIPPort", EphemeralPort());
    platform::WriteProfileString(ini, "Scenario.1", "Name", "engine_scenario.so|Main");
    platform::WriteProfileString(ini, "Scenario.1", "CrashOnCall", "1");
    Child app(folder, {"-d"}, {{"VARN_MACHINE_SETTINGS_DIR", folder / "machine"}});
    ASSERT_TRUE(app.started());
    auto expect = [&](const std::string& line) {
        ASSERT_EQ(sim.Control(line), "OK") << line << "\n" << sim.Record() << folder.LogContent();
    };
    expect("expect register within 30s");
    expect("expect msg 11 within 10s");
    expect("call 1 scenario 1 route Main");
    const std::optional<int> status = app.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << app.Output();
    EXPECT_EQ(*status, 128 + SIGSEGV);
    const std::string line =
        "[System] FATAL: signal 11 (SIGSEGV), address 0x0, in library \"engine_scenario.so\", session 1: the service "
        "ends";
    const std::string log = folder.LogContent();
    const size_t at = log.find(line + "\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    // A line of the log's own form: the time prefix before it, and it is the last.
    ASSERT_GE(at, 13u);
    EXPECT_EQ(log[at - 1], ' ');
    EXPECT_EQ(log[at - 5], '.');
    EXPECT_EQ(log.find("[System] FATAL:"), log.rfind("[System] FATAL:"));
    EXPECT_NE(app.Output().find(line + "\n"), std::string::npos) << app.Output();
}

}  // namespace
}  // namespace varn::testing
