// The sample IVR library (build/dist/Scenarios/IVR.so) as scenario 1 of the service, with the
// main thread in this process against central-sim: the three ways a greeting call ends, checked
// in the simulator's record down to the command bytes.
#include "ivr_service_test.h"

namespace varn::testing {
namespace {

class IvrEndToEndTest : public IvrServiceTest {
protected:
    IvrEndToEndTest() : IvrServiceTest("ivr_e2e") {}
    void SetUp() override {
        StartService(kScript, [](const std::string& ini) {
            for (const char* section : {"Scenario.1", "Scenario.2"}) {
                platform::WriteProfileString(ini, section, "Name", "IVR.so|Greeting");
                platform::WriteProfileString(ini, section, "Option1Phrase", "2");
                platform::WriteProfileString(ini, section, "InvalidPhrase", "3");
                platform::WriteProfileString(ini, section, "TimeoutPhrase", "4");
                platform::WriteProfileString(ini, section, "DigitTimeout", "1000");
            }
            platform::WriteProfileString(ini, "Scenario.1", "GreetingPhrase", "1");
            platform::WriteProfileString(ini, "Scenario.1", "Option*Phrase", "6");
            // A long greeting (ten fragments) to hang up in.
            platform::WriteProfileString(ini, "Scenario.2", "GreetingPhrase", "1,1,1,1,1,1,1,1,1,1");
        });
    }
    // The call is offered, taken, answered and greeted; the session is 1.
    void CallAndGreet(int scenario, const std::string& greeting) {
        ASSERT_EQ(sim.Control("call 3 scenario " + std::to_string(scenario) + " route Main"), "OK");
        Expect("expect take 3 within 5s");
        ASSERT_TRUE(log.WaitFor("IVR Greeting Ses=1: call on node 3, number \"\", route \"Main\"", 10s)) << log.All();
        Expect("expect cmSeizure 3 within 5s");
        // The greeting: identifier 1 as its two bytes, played once.
        Expect("expect hex 08 16 03 00 00 00 " + greeting + " within 5s");
    }
    // The session released its node and destroyed itself; after its last phrase it first hangs
    // the line up (cmDisconnect, the simulator reports msOffline).
    void ExpectEnd(const std::string& why, bool hangsUp) {
        if (hangsUp) Expect("expect hex 08 03 03 00 00 00 within 5s");
        ASSERT_TRUE(log.WaitFor("IVR Greeting Ses=1: " + why, 10s)) << log.All();
        Expect("expect free 3 within 5s");
        ASSERT_TRUE(log.WaitFor("[Ses=1] AutoSessionDestroy()->OK", 5s)) << log.All();
        EXPECT_EQ(ChansSessions.load()->ActiveSessions().GetSessionEntry(1), nullptr);
    }

    static constexpr const char* kScript = R"(
set ownid 7
set service 3
set fragment 300ms
channel 3 type=ПА dir=двунапр name="Тел 3"
expect register within 30s
expect msg 11 within 10s
)";
};

TEST_F(IvrEndToEndTest, CallerPressesOneAndHearsTheConfirmation) {
    CallAndGreet(1, "01 01 00");
    ASSERT_EQ(sim.Control("caller 3 dtmf 1"), "OK");
    ASSERT_TRUE(log.WaitFor("IVR Greeting Ses=1: digit '1' (49)", 10s)) << log.All();
    Expect("expect hex 08 16 03 00 00 00 01 02 00 within 5s");  // the confirmation, phrase 2
    ExpectEnd("done", true);
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

// The key's tone comes back from the hardware as the digit 'B': the option written for '*' plays.
TEST_F(IvrEndToEndTest, StarReachesTheOptionWrittenForIt) {
    CallAndGreet(1, "01 01 00");
    ASSERT_EQ(sim.Control("caller 3 dtmf *"), "OK");
    ASSERT_TRUE(log.WaitFor("IVR Greeting Ses=1: digit '*' (66)", 10s)) << log.All();
    Expect("expect hex 08 16 03 00 00 00 01 06 00 within 5s");
    ExpectEnd("done", true);
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

TEST_F(IvrEndToEndTest, NoDigitTakesTheTimeOutBranch) {
    CallAndGreet(1, "01 01 00");
    ASSERT_TRUE(log.WaitFor("IVR Greeting Ses=1: no digit within 1000 ms", 10s)) << log.All();
    Expect("expect hex 08 16 03 00 00 00 01 04 00 within 5s");  // the time-out phrase, 4
    ExpectEnd("done", true);
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

TEST_F(IvrEndToEndTest, HangUpMidPhraseEndsTheSession) {
    CallAndGreet(2, "01 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00");
    ASSERT_EQ(sim.Control("caller 3 hangup"), "OK");
    ExpectEnd("caller hung up", false);
    Expect("expect no cmConnectVoice 3 within 1s");
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

}  // namespace
}  // namespace varn::testing
