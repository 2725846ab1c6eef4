// The ground of the sample library's end-to-end tests: IVR.so in a program folder of its own,
// the main thread in this process with the engine, and central-sim as the server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/chans_sessions.h"
#include "mainthread/main_thread.h"
#include "mainthread/tests/recording_parts.h"
#include "platform/profile.h"
#include "service_testing.h"

namespace varn::testing {

class IvrServiceTest : public ::testing::Test {
protected:
    explicit IvrServiceTest(const char* folderName) : folder{folderName} {}

    // Copies the library, lets the test write its scenario sections into the settings file, then
    // starts the simulator with the script and the main thread, and waits for the channels.
    void StartService(const char* script, const std::function<void(const std::string& ini)>& configure) {
        std::filesystem::create_directories(folder.Folder() + "Scenarios");
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so",
                                   folder.Folder() + "Scenarios/IVR.so");
        configure(folder.SettingsFile());
        ASSERT_TRUE(sim.Start(script));
        MainThreadSetup setup = folder.Setup(&log, "127.0.0.1:" + std::to_string(sim.Port()));
        setup.Parts.Config = &config;
        setup.Parts.Tariff = &tariff;
        setup.Parts.SessionsFactory = EngineSessionsFactory();
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
        ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 20s)) << log.All();
    }
    void TearDown() override {
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
            thread.reset();
        }
    }
    void Expect(const std::string& line) { ASSERT_EQ(sim.Control(line), "OK") << line << "\n" << sim.Record(); }

    TestProgramFolder folder;
    CentralSim sim;
    LogCapture log;
    RecordingConfig config;
    ReadyTariff tariff;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
};

}  // namespace varn::testing
