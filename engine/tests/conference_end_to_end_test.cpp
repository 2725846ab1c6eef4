// The sample library's Conference scenario as scenario 5 of the service, with the main thread in
// this process against central-sim: three callers enter room 5 and talk in one conference; the
// simulator's record shows its commands down to the bytes; a caller's hang-up reaches the
// others through the conference's reports, and the last one leaving destroys it. The sessions
// also subscribe to the call manager and get a notification sent in three pieces as one record.
#include "ivr_service_test.h"

namespace varn::testing {
namespace {

class ConferenceEndToEndTest : public IvrServiceTest {
protected:
    ConferenceEndToEndTest() : IvrServiceTest("conf_e2e") {}
    void SetUp() override {
        StartService(kScript, [](const std::string& ini) {
            platform::WriteProfileString(ini, "Scenario.5", "Name", "IVR.so|Conference");
            platform::WriteProfileString(ini, "Scenario.5", "WelcomePhrase", "8");
            platform::WriteProfileString(ini, "Scenario.5", "RoomDigits", "2");
            platform::WriteProfileString(ini, "Scenario.5", "Subscribe", "call");
            // A caller who gives no room number: the time-out ends the session.
            platform::WriteProfileString(ini, "Scenario.6", "Name", "IVR.so|Conference");
            platform::WriteProfileString(ini, "Scenario.6", "WelcomePhrase", "8");
            platform::WriteProfileString(ini, "Scenario.6", "DigitTimeout", "300");
            platform::WriteProfileString(ini, "Scenario.6", "Subscribe", "call");
        });
    }
    void WaitLog(const std::string& line) { ASSERT_TRUE(log.WaitFor(line, 10s)) << line << "\n" << log.All(); }
    // A caller on the node enters room 5 ("5#"); its session is `session`.
    void Enter(int node, int session) {
        const std::string n = std::to_string(node), s = std::to_string(session);
        ASSERT_EQ(sim.Control("call " + n + " scenario 5 route Main"), "OK");
        Expect("expect anyorder take " + n + " within 5s");
        WaitLog("IVR Conference Ses=" + s + ": call on node " + n + ", number \"\", route \"Main\"");
        Expect("expect anyorder hex 09 15 0" + s + " 00 00 00 within 5s");  // subscribed to the call manager
        Expect("expect anyorder cmConnectVoice " + n + " within 5s");        // the welcome phrase
        ASSERT_EQ(sim.Control("caller " + n + " dtmf 5#"), "OK");
    }

    static constexpr const char* kScript = R"(
set ownid 7
set service 3
set fragment 100ms
channel 3 type=ПА dir=двунапр name="Тел 3"
channel 4 type=ПА dir=двунапр name="Тел 4"
channel 5 type=ПА dir=двунапр name="Тел 5"
expect register within 30s
expect msg 11 within 10s
)";
};

TEST_F(ConferenceEndToEndTest, ThreeCallersInRoomFive) {
    // The first caller creates the conference (number 2, the channel control's first) with its
    // node, and adds itself once the hardware reports it.
    Enter(3, 1);
    WaitLog("IVR Conference Ses=1: room 5: creating its conference");
    Expect("expect anyorder hex 08 10 03 00 00 00 02 00 00 00 within 5s");
    Expect("expect anyorder hex 08 13 02 00 00 00 03 00 00 00 within 5s");
    WaitLog("IVR Conference Ses=1: room 5: conference 2 has 1 members");
    // The others join the same conference, added in its owner's name.
    Enter(4, 2);
    WaitLog("IVR Conference Ses=2: room 5: joining conference 2");
    Expect("expect anyorder hex 08 13 02 00 00 00 04 00 00 00 within 5s");
    Enter(5, 3);
    Expect("expect anyorder hex 08 13 02 00 00 00 05 00 00 00 within 5s");
    for (int s : {1, 2, 3}) WaitLog("IVR Conference Ses=" + std::to_string(s) + ": room 5: conference 2 has 3 members");
    Expect("expect no anyorder cmCreateConference within 300ms");

    // Collected call-manager data in three pieces: one record with all of it, to each session.
    Expect("notify call collected conference-five-notes pieces 3");
    for (int s : {1, 2, 3})
        WaitLog("IVR Conference Ses=" + std::to_string(s) +
                ": notification type 9 flag 1, 21 bytes \"conference-five-notes\"");

    // The second caller hangs up: the others learn it from the conference's report.
    ASSERT_EQ(sim.Control("caller 4 hangup"), "OK");
    WaitLog("IVR Conference Ses=2: caller hung up, leaving room 5");
    WaitLog("[Ses=2] AutoSessionDestroy()->OK");
    for (int s : {1, 3}) WaitLog("IVR Conference Ses=" + std::to_string(s) + ": room 5: conference 2 has 2 members");
    Expect("expect anyorder hex 09 17 02 00 00 00 within 5s");  // unsubscribed

    // The creator hangs up: its session keeps the conference for the caller still in it.
    ASSERT_EQ(sim.Control("caller 3 hangup"), "OK");
    WaitLog("IVR Conference Ses=3: room 5: conference 2 has 1 members");
    Expect("expect no anyorder cmDestroyConference within 300ms");
    EXPECT_NE(ChansSessions.load()->ActiveSessions().GetSessionEntry(1), nullptr);

    // The last caller leaves: the conference is destroyed, and its owner's session ends.
    ASSERT_EQ(sim.Control("caller 5 hangup"), "OK");
    WaitLog("IVR Conference Ses=1: room 5: the last caller left, destroying conference 2");
    Expect("expect anyorder hex 08 11 02 00 00 00 within 5s");
    WaitLog("IVR Conference Ses=1: room 5: conference 2 has 0 members, closed");
    WaitLog("[Ses=1] AutoSessionDestroy()->OK");
    WaitLog("[Ses=3] AutoSessionDestroy()->OK");
    for (int node : {3, 4, 5}) Expect("expect anyorder free " + std::to_string(node) + " within 5s");
    EXPECT_EQ(ChansSessions.load()->Conferences().MembersOfConference(2), std::vector<int32_t>{});
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

// A session that timed out waiting for the room number undoes its subscription: the service has
// nothing of it to restore when it connects again.
TEST_F(ConferenceEndToEndTest, ASessionEndedByTheTimeOutIsNotSubscribedAgainAtTheReconnection) {
    ASSERT_EQ(sim.Control("call 3 scenario 6 route Main"), "OK");
    Expect("expect take 3 within 5s");
    Expect("expect anyorder hex 09 15 01 00 00 00 within 5s");  // subscribed to the call manager
    WaitLog("IVR Conference Ses=1: no room number within 300 ms");
    WaitLog("[Ses=1] AutoSessionDestroy()->OK");
    Expect("expect anyorder hex 09 17 01 00 00 00 within 5s");  // unsubscribed
    ASSERT_EQ(log.Count("[System] Loading channels...OK"), 1u);
    Expect("drop");
    Expect("expect register within 30s");
    ASSERT_TRUE(log.WaitForCount("[System] Loading channels...OK", 2, 20s)) << log.All();
    EXPECT_EQ(log.Count("[System] Sent subscription event to restore CallManager events"), 0u) << log.All();
    EXPECT_EQ(sim.Quit(), 0) << sim.Record();
}

}  // namespace
}  // namespace varn::testing
