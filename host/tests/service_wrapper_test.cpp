// The control handler in this process (service mode, no service manager behind it).
#include "host/service_wrapper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/host_state.h"
#include "log/global_log.h"
#include "platform/files.h"
#include "platform/tests/test_folder.h"

using namespace varn;

namespace {

// Calls the service control handler directly in the test process and checks its two effects: the
// global stop flag and the lines in the global log. The fixture points that log at a temporary
// folder before each test and frees it afterwards. The flag outlives a test, so it is cleared on
// both sides.
class ControlHandler : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalLogSetup s;
        s.ProgramFolder = dir.path();
        s.ExeFileName = "RoruduzuvUdivozu";
        s.ModuleFileName = "RoruduzuvUdivozu";
        s.SettingsFileName = dir / "RoruduzuvUdivozu.ini";
        CreateGlobalLog(s);
        StopRequested = false;
    }
    void TearDown() override {
        FreeGlobalLog();
        StopRequested = false;
    }
    std::string Log() {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "Logs"))
            if (e.is_regular_file()) all += platform::ReadWholeFile(e.path().string()).value_or("");
        return all;
    }
    varn::testing::TempFolder dir;
};

TEST_F(ControlHandler, StopAndShutdownAskToStopOtherControlsAreLoggedAndReReported) {
    // The handler is tested as in service mode, so the flag for application mode must not be set.
    ASSERT_FALSE(ApplicationMode.load());
    ServiceCtrlHandler(4);  // interrogate: only a report (which fails here: no service manager)
    ServiceCtrlHandler(2);  // pause
    EXPECT_FALSE(StopRequested.load());
    std::string log = Log();
    // Control 4 is answered without a log line of its own, unlike control 2.
    EXPECT_EQ(log.find("Received signal from system: 4"), std::string::npos);
    EXPECT_NE(log.find(" [Service] Received signal from system: 2\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" [Service] SetServiceStatus: 22\r\n"), std::string::npos) << log;

    for (uint32_t control : {1u, 5u}) {
        // Cleared for each control, so that the second must set it itself.
        StopRequested = false;
        ServiceCtrlHandler(control);
        EXPECT_TRUE(StopRequested.load());
    }
    log = Log();
    size_t first = log.find(" [Service] Received signal from system: STOP\r\n");
    ASSERT_NE(first, std::string::npos);
    // Searching on from behind the first match proves a second STOP line, one for each control.
    EXPECT_NE(log.find(" [Service] Received signal from system: STOP\r\n", first + 1), std::string::npos);
}

}  // namespace
