// A call from the server's offer to the release, with the main thread in this process against
// central-sim and the engine's test scenario library configured as "Scenario.N" sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/chans_sessions.h"
#include "engine/event_records.h"
#include "mainthread/main_thread.h"
#include "mainthread/tests/recording_parts.h"
#include "platform/profile.h"
#include "platform/wire.h"
#include "scenarios/tests/recorded_calls.h"
#include "service_testing.h"

namespace varn::testing {
namespace {

std::string RecordOf(const RecordedCall& call) {
    const std::string& hex = call["Record"];
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

int32_t I32(std::string_view bytes, size_t offset) {
    WireReader r(bytes);
    r.seek(offset);
    return r.i32(-12345);
}

class EngineEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VARN_RECORDING_FILE", recording.c_str(), 1);
        std::filesystem::create_directories(folder.Folder() + "Scenarios");
        std::filesystem::copy_file(std::string(VARN_ENGINE_TESTLIBS_DIR) + "engine_scenario.so",
                                   folder.Folder() + "Scenarios/engine_scenario.so");
        const std::string ini = folder.SettingsFile();
        platform::WriteProfileString(ini, "Scenario.1", "Name", "engine_scenario.so|Main");
        platform::WriteProfileString(ini, "Scenario.1", "OfflineResult", "1");
        platform::WriteProfileString(ini, "Scenario.2", "Name", "engine_scenario.so|Main");
        platform::WriteProfileString(ini, "Scenario.2", "Greeting", "Hi");
        platform::WriteProfileString(ini, "Scenario.3", "Name", "engine_scenario.so|Main");
        platform::WriteProfileString(ini, "Scenario.3", "NodeRequestThread", "1");
        platform::WriteProfileString(ini, "Scenario.4", "Name", "engine_scenario.so|Main");
        platform::WriteProfileString(ini, "Scenario.4", "EndOnRequest", "1");
    }
    void TearDown() override {
        // The test library never ends its sessions itself; the test does, so that the stop does
        // not wait for them.
        if (tChansSessions* table = ChansSessions.load()) {
            TActiveSCNList& sessions = table->ActiveSessions();
            while (int32_t id = sessions.GetSessionIDByIndex(0)) table->ReleaseSessionID(id);
        }
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
            thread.reset();
        }
        ::unsetenv("VARN_RECORDING_FILE");
    }
    void StartService() {
        MainThreadSetup setup = folder.Setup(&log, "127.0.0.1:" + std::to_string(sim.Port()));
        setup.Parts.Config = &config;
        setup.Parts.Tariff = &tariff;
        setup.Parts.SessionsFactory = EngineSessionsFactory();
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
    }
    std::vector<RecordedCall> Messages(const std::string& code = {}) {
        return CallsOf(ReadRecordedCalls(recording), "autoProcessMessage", code);
    }
    // Polls the recording until the scenario has received count messages of that code.
    bool WaitForMessages(const std::string& code, size_t count, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Messages(code).size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Polls the recording until the scenario session has received count messages of that code.
    bool WaitForSessionMessages(int32_t session, const std::string& code, size_t count,
                                std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            size_t n = 0;
            for (const RecordedCall& c : Messages(code)) n += c["SessionID"] == std::to_string(session);
            if (n >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void Control(const std::string& line) { ASSERT_EQ(sim.Control(line), "OK") << line; }

    TestProgramFolder folder{"engine_e2e"};
    std::string recording = folder.Folder() + "calls.log";
    CentralSim sim;
    LogCapture log;
    RecordingConfig config;
    ReadyTariff tariff;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
};

constexpr const char* kScript = R"(
set ownid 7
set service 3
set aon-index 0
set category 4
block u16 12 3
block u32 1235 266
channel 3 type=ПА dir=двунапр name="Тел 3"
expect register within 30s
expect msg 11 within 10s
)";

TEST_F(EngineEndToEndTest, OfferedCallRunsThroughTheScenarioToTheRelease) {
    ASSERT_TRUE(sim.Start(kScript));
    StartService();
    ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 20s)) << log.All();

    Control("call 3 scenario 1 route R1 aon 2");
    ASSERT_TRUE(log.WaitFor("[Node=3] AutoOpenSession()->OK(Ses=1, Scenario=\"Main\")", 10s)) << log.All();
    EXPECT_TRUE(log.WaitFor("[Node=3] CallParams(AONindex=2, N_Scenario=1)", 1s));
    auto opens = CallsOf(ReadRecordedCalls(recording), "autoOpenSession");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["Params"],
              "OfflineResult=1\r\nInCall.Node=3\r\nInCall.AONIndex=2\r\nInCall.Category=4\r\nInCall.AON=\r\n"
              "InCall.NumberIn=\r\nInCall.CallRootName=R1\r\nInCall.SignSpec=0\r\nSystem.MaxPINErrors=3\r\n"
              "System.Maratory=266\r\n");
    ASSERT_TRUE(WaitForMessages("0x10030001", 1));
    const std::string call = RecordOf(Messages("0x10030001")[0]);
    ASSERT_EQ(call.size(), 155u);
    EXPECT_EQ(I32(call, 0), 155);
    EXPECT_EQ(I32(call, 4), 3);
    EXPECT_EQ(call.substr(118, 3), std::string("R1\0", 3));

    Control("caller 3 dtmf 5");
    ASSERT_TRUE(WaitForMessages("0x10030002", 1)) << sim.Record();
    EXPECT_EQ(RecordOf(Messages("0x10030002")[0]), records::Digit(3, '5', 1));
    Control("event 3 msAnswer");  // answered while ringing: the line is held
    ASSERT_TRUE(WaitForMessages("0x10030003", 1)) << sim.Record();
    EXPECT_EQ(I32(RecordOf(Messages("0x10030003")[0]), 4), 3);
    Control("caller 3 free");
    ASSERT_TRUE(WaitForMessages("0x10030009", 1)) << sim.Record();
    Control("event 3 msAnswer");  // answered after the far end's free
    ASSERT_TRUE(WaitForMessages("0x1003000A", 1)) << sim.Record();
    EXPECT_EQ(RecordOf(Messages("0x1003000A")[0]).size(), 13u);

    Control("caller 3 hangup");
    ASSERT_TRUE(WaitForMessages("0x10030005", 1)) << sim.Record();
    auto offline = Messages("0x10030005");
    EXPECT_EQ(offline[0]["ErrorCode"], "1");
    EXPECT_EQ(I32(RecordOf(offline[0]), 4), 3);
    Control("expect free 3 within 5s");  // message 7 mode 0 after the scenario's Result 1
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

TEST_F(EngineEndToEndTest, LinkDropEndsTheCallAndTheNextOfferWorks) {
    ASSERT_TRUE(sim.Start(kScript));
    StartService();
    ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 20s)) << log.All();
    Control("call 3 scenario 2 route R1");
    ASSERT_TRUE(log.WaitFor("[Node=3] AutoOpenSession()->OK(Ses=1, Scenario=\"Main\")", 10s)) << log.All();
    ASSERT_TRUE(WaitForMessages("0x10030001", 1));
    // Every call event of the still ringing line reaches the open session as one more ONCALL (the
    // answer to the status query after the take is one, and may come before the drop or not):
    // the first session is made to hold two, so ONCALLs are told apart by session.
    Control("caller 3 ring");
    ASSERT_TRUE(WaitForMessages("0x10030001", 2));

    Control("drop");
    ASSERT_TRUE(WaitForMessages("0x10030005", 1)) << log.All();
    ASSERT_TRUE(WaitForMessages("0x1003000C", 1)) << log.All();  // the node went with the link
    EXPECT_EQ(I32(RecordOf(Messages("0x1003000C")[0]), 8), 18);
    {
        std::lock_guard g(thread->Blk().Mutex());  // the main thread writes the node table
        EXPECT_EQ(thread->Blk().NodeAt(3)->Owner, -1);
    }

    ASSERT_TRUE(log.WaitForCount("[System] Loading channels...OK", 2, 30s)) << log.All();
    Control("call 3 scenario 2 route R2");
    ASSERT_TRUE(log.WaitFor("[Node=3] AutoOpenSession()->OK(Ses=2, Scenario=\"Main\")", 10s)) << log.All();
    ASSERT_TRUE(WaitForSessionMessages(2, "0x10030001", 1));
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();

    // Each session sees only its own call, and the first nothing after the node left it.
    bool firstReleased = false;
    for (const RecordedCall& c : Messages()) {
        const std::string session = c["SessionID"];
        if (session == "1") {
            EXPECT_FALSE(firstReleased) << "after the release: " << c["Code"];
            firstReleased = c["Code"] == "0x1003000C";
        }
        if (c["Code"] != "0x10030001") continue;
        EXPECT_EQ(RecordOf(c).substr(118, 3), std::string(session == "1" ? "R1" : "R2", 3))
            << "session " << session;
    }
    EXPECT_TRUE(firstReleased);
}

TEST_F(EngineEndToEndTest, WaitingNodeRequestFromALibraryThreadGetsTheMainThreadsAnswer) {
    ASSERT_TRUE(sim.Start("channel 4 type=ПА dir=двунапр name=\"Тел 4\"\n" + std::string(kScript)));
    StartService();
    ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 20s)) << log.All();
    Control("call 3 scenario 3 route R1");
    // The library's thread waits in the system call while the main thread takes the server's
    // answer (118) and its ownership report (107) and prepares node 4 under the table lock.
    ASSERT_TRUE(log.WaitFor("NodeRequestThread: Ret=0 Result=0 Error=0x0 Node=4", 10s)) << log.All() << sim.Record();
    Control("expect anyorder request contains ObjectACT=31337 within 1s");
    ASSERT_TRUE(WaitForMessages("0x10030010", 1)) << log.All();  // ONTAKEN for the granted node
    EXPECT_EQ(I32(RecordOf(Messages("0x10030010")[0]), 4), 4);
    ASSERT_TRUE(ChansSessions.load());
    {
        std::lock_guard g(thread->Blk().Mutex());  // the session's state is kept under the table's lock
        EXPECT_EQ(ChansSessions.load()->GetSession(4)->State, cssProcessOutgoingCall);
    }
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

TEST_F(EngineEndToEndTest, SessionsClosedAtTheStopLogTheirEnds) {
    ASSERT_TRUE(sim.Start("channel 4 type=ПА dir=двунапр name=\"Тел 4\"\n" + std::string(kScript)));
    StartService();
    ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 20s)) << log.All();
    Control("call 3 scenario 4 route R1");
    Control("call 4 scenario 4 route R1");
    ASSERT_TRUE(log.WaitFor("[Node=3] AutoOpenSession()->OK(Ses=1, Scenario=\"Main\")", 10s)) << log.All();
    ASSERT_TRUE(log.WaitFor("[Node=4] AutoOpenSession()->OK(Ses=2, Scenario=\"Main\")", 10s)) << log.All();
    // The stop asks both sessions to end; they end themselves while the service closes.
    thread->Terminate();
    thread->WaitFor();
    thread.reset();
    for (const char* line : {"[Ses=1,Node=3] AutoSessionDestroy(FREE CHAN)", "[Ses=1] AutoSessionDestroy()->OK",
                             "[Ses=2,Node=4] AutoSessionDestroy(FREE CHAN)", "[Ses=2] AutoSessionDestroy()->OK"})
        EXPECT_EQ(log.Count(line), 1u) << line << "\n" << log.All();
    EXPECT_EQ(CallsOf(ReadRecordedCalls(recording), "autoProcessMessage", "0x10010001").size(), 2u);
}

}  // namespace
}  // namespace varn::testing
