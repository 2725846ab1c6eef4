// The server link: the dispatcher's edge cases in this process, then the main thread against the
// real simulated central server over loopback.
#include <gtest/gtest.h>

#include <cstdint>

#include "mainthread/active_rmt_list.h"
#include "mainthread/link_envelope.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/tests/wait_for.h"
#include "platform/wire.h"
#include "recording_parts.h"
#include "transport/uClientTransport.h"
#include "service_testing.h"

using namespace varn;
using namespace varn::testing;

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainThreadSetup setup = folder.Setup(&log);  // the server's port is closed: no link
        setup.Parts.Config = &config;
        setup.Parts.Sessions = &sessions;
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
        SetBlkLinkSender(&sender);
    }
    void TearDown() override {
        thread->Terminate();
        thread->WaitFor();
        thread.reset();
    }
    void Server(const std::string& payload) {
        thread->AddTask(payload.data(), static_cast<uint32_t>(payload.size()), TaskRec::kServerData);
    }
    bool Sync() {
        static int32_t marker = 1000;
        const int32_t m = ++marker;
        thread->PostCfgText(m, "sync");
        for (int i = 0; i < 500; ++i) {
            for (const auto& t : config.Texts())
                if (t.Id == m) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Payloads sent, leaving out the registration attempts.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (auto& s : sender.Sent())
            if (!s.empty() && s[0] != 1) out.push_back(s);
        return out;
    }
    static std::string Le32(int32_t v) {
        std::string s;
        WireWriter(s).i32(v);
        return s;
    }

    TestProgramFolder folder{"dispatch"};
    LogCapture log;
    RecordingConfig config;
    RecordingSessions sessions;
    RecordingSender sender;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
};

std::string Block2050(uint32_t version, char fill) {
    std::string p{char(150), 0};
    WireWriter(p).u32(version);
    p.resize(2050, fill);
    return p;
}

const uint32_t kProgram = (2u << 24) + (15u << 8) + 101;

}  // namespace

TEST_F(DispatcherTest, KeepAliveProbesAreAnswered) {
    Server("\x1d");
    Server(std::string(1, char(103)));
    Server(std::string(1, char(13)));
    Server(std::string{char(104)});
    Server(std::string{char(250), 1, 2});  // unknown code
    ASSERT_TRUE(Sync());
    // Before any registration the identity is none: OwnId -1, ServiceNumber 0.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"\x29", "\x29", std::string("\x71\xFF\0\0\0\0", 6)}));
}

TEST_F(DispatcherTest, VersionBlockReplacesOnlyAWholeBlock) {
    Server(std::string{char(150), 0} + Le32(kProgram - 94));  // 2.15.7, six bytes: nothing changes
    Server(std::string{char(150), 2} + Le32(kProgram));       // sub-code 2: not a version block
    ASSERT_TRUE(Sync());
    EXPECT_EQ(thread->Blk().SystemParams().Read(0, 4), std::string(4, '\0'));
    Server(Block2050(kProgram, 'b'));
    Server(Block2050(kProgram, 'c').substr(0, 2049));  // short block: the version only
    ASSERT_TRUE(Sync());
    EXPECT_EQ(thread->Blk().SystemParams().Read(0, 4), Le32(kProgram));
    EXPECT_EQ(thread->Blk().SystemParams().Read(2047, 1), "b");
    EXPECT_TRUE(thread->IsRunning());
    EXPECT_EQ(log.Count("Version mismatch"), 0u);
}

TEST_F(DispatcherTest, IncompatibleVersionBlockStopsTheMainThread) {
    Server(std::string{char(150), 1} + Le32((2u << 24) + (16u << 8) + 101));
    EXPECT_TRUE(log.WaitFor("[System] Version mismatch!"));
    thread->WaitFor();  // it asked itself to stop
    EXPECT_FALSE(thread->IsRunning());
}

TEST_F(DispatcherTest, RegistrationReplyCutShortIsARegistrationError) {
    std::string reply{char(101)};
    reply += Le32(0);
    reply.resize(2070, '\0');  // ends inside OwnId
    Server(reply);
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.WaitFor("[System] Server REGISTRATION FAILURE: -10: " + std::string("Ошибка регистрации!"_cp1251)))
        << log.All();
    EXPECT_EQ(thread->RegistrationResult(), -10);
    EXPECT_EQ(config.results, std::vector<int32_t>{-10});
}

TEST_F(DispatcherTest, RegistrationReplyWithATrailerOutsideThePacketIsAnError) {
    std::string reply{char(101)};
    reply += Le32(0);
    reply.resize(17, '\0');
    std::string block = Le32(kProgram);
    block.resize(2048, '\0');
    reply += block + Le32(9) + Le32(7) + Le32(0) + Le32(8) + Le32(5000);
    Server(reply);
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(log.WaitFor("REGISTRATION FAILURE: -10")) << log.All();
    EXPECT_EQ(thread->Blk().Identity().OwnId, -1) << "nothing is taken over from a bad reply";
}

TEST_F(DispatcherTest, ServiceDataUpdateReadsWithinThePayload) {
    std::string p{char(19), 11};
    p.resize(2 + 80, '\0');
    std::string own = Le32(0x321);
    p.replace(2 + 56, 4, own);
    p.replace(2 + 68, 4, Le32(72));  // AON index and category at b+72, b+76
    p.replace(2 + 72, 4, Le32(4));
    p.replace(2 + 76, 4, Le32(6));
    Server(p);
    ASSERT_TRUE(Sync());
    EXPECT_EQ(thread->Blk().Identity().OwnId, 0x321);
    EXPECT_EQ(thread->Blk().Identity().DefaultAONIndex, 4);
    EXPECT_EQ(thread->Blk().Identity().DefaultCategory, 6);

    p.replace(2 + 56, 4, Le32(0x322));
    p.replace(2 + 68, 4, Le32(78));  // would run past the payload
    Server(p);
    Server(p.substr(0, 81));  // too short: ignored
    ASSERT_TRUE(Sync());
    EXPECT_EQ(thread->Blk().Identity().OwnId, 0x322);
    EXPECT_EQ(thread->Blk().Identity().DefaultAONIndex, 4);
}

TEST_F(DispatcherTest, WorkstationListAndIncomingCall) {
    std::string list{char(141)};
    list += Le32(77);
    list.resize(1 + 128, 'w');
    Server(list);
    // The second parameter comes plus one: 22 is 21, and the lowest value wraps to the highest.
    for (int32_t second : {22, INT32_MIN}) {
        std::string call{char(110)};
        WireWriter(call).i32(5).i32(2).i32(second).i32(11).i32(0).i32(12).i32(0).i32(3).u8(2);
        call += "R1";
        call.resize(49, '\0');
        Server(call);
        Server(call.substr(0, 48));  // short: ignored
    }
    ASSERT_TRUE(Sync());
    EXPECT_EQ(ActiveRMTList().Count(), 1u);
    EXPECT_NE(ActiveRMTList().RecordByID(77), nullptr);
    ASSERT_EQ(sessions.calls.size(), 2u);
    const IncomingCallRec& call = sessions.calls[0];
    EXPECT_EQ(call.Node, 5);
    EXPECT_EQ(call.AONIndex, 2);
    EXPECT_EQ(call.CallParam1, 11);
    EXPECT_EQ(call.CallParam2, 21);
    EXPECT_EQ(call.ScenarioNumber, 12);
    EXPECT_EQ(call.Root, "R1");
    EXPECT_EQ(call.SignSpec, 3);
    EXPECT_EQ(sessions.calls[1].CallParam2, INT32_MAX);
}

TEST_F(DispatcherTest, ReadinessReportDoesNotRegisterALinkThatIsDown) {
    ASSERT_EQ(LinkState.load(), Disconnected);  // the server's port is closed
    Server(std::string(1, char(116)));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(LinkState.load(), Disconnected) << "a late 116 would stop every further connection attempt";
}

TEST_F(DispatcherTest, LinkEventsOfAClientThatIsNotCurrentAreIgnored) {
    // The thread's own client tries the closed port at once; its refusal comes first, and the next
    // attempt only after the reconnect interval and while the link is down.
    ASSERT_TRUE(WaitFor([&] { return sessions.linkLost > 0; }));
    const int lost = sessions.linkLost;
    TZEK_VARNClient replaced;  // stands for a client destroyed while inside its last callback
    thread->Link().OnLinkConnected(&replaced);
    EXPECT_EQ(LinkState.load(), Disconnected);
    LinkState = Connected;  // no attempt from here on
    thread->Link().OnLinkDisconnected(&replaced);
    EXPECT_EQ(LinkState.load(), Connected);
    EXPECT_EQ(sessions.linkLost.load(), lost);
    ASSERT_TRUE(Sync());
    LinkState = Disconnected;
    EXPECT_EQ(log.Count("NET RECONNECTED"), 0u);
    EXPECT_EQ(log.Count("NET DISCONNECTED"), 0u);
}

TEST_F(DispatcherTest, ReceivedPacketsWithABadBlockAreDroppedUnread) {
    std::string good;
    WireWriter(good).u32(29).u32(kPacketKindAccepted).u32(24).u32(0).u32(0).u32(0).u32(5).u8(29);
    std::string overrun = good;
    overrun[24] = 6;  // the block claims one byte more than the packet holds
    std::string tiny = good;
    tiny[24] = 3;
    thread->Link().OnLinkData(nullptr, overrun.data(), static_cast<uint32_t>(overrun.size()));
    thread->Link().OnLinkData(nullptr, tiny.data(), static_cast<uint32_t>(tiny.size()));
    thread->Link().OnLinkData(nullptr, good.data(), static_cast<uint32_t>(good.size()));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(Sent(), std::vector<std::string>{"\x29"});
}

// ---------------------------------------------------------------------------------------------
// Against central-sim.

namespace {

class LinkTest : public ::testing::Test {
protected:
    void StartService(const std::string& primary, const std::string& reserve = {}, TariffParts* tariffParts = nullptr) {
        MainThreadSetup setup = folder.Setup(&log, primary, reserve);
        setup.Parts.Config = &config;
        setup.Parts.Sessions = &sessions;
        setup.Parts.Tariff = tariffParts ? tariffParts : &tariff;
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
    }
    std::string SimServer() { return "127.0.0.1:" + std::to_string(sim.Port()); }
    void TearDown() override {
        gatedTariff.Open();
        if (thread) {
            thread->Terminate();
            thread->WaitFor();
            thread.reset();
        }
    }

    CentralSim sim;
    TestProgramFolder folder{"link"};
    LogCapture log;
    RecordingConfig config;
    RecordingSessions sessions;
    ReadyTariff tariff;
    GatedTariff gatedTariff;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
};

const char* kRegistrationScript = R"(
set ownid 0x1234
set service 9
channel 3 type=ПА dir=двунапр name="Тел 3"
channel 4 type=ПА dir=двунапр name="Тел 4" owner=55
expect register new within 10s
expect msg 9/1 within 5s
expect msg 9/0 within 2s
expect msg 3 within 2s
expect msg 13/0 within 2s
expect msg 11 within 5s
probe 13 within 3s
probe 29 within 3s
probe 103 within 3s
wait 1s
)";

}  // namespace

TEST_F(LinkTest, RegistrationStartRequestsProbesAndChannelList) {
    ASSERT_TRUE(sim.Start(kRegistrationScript, {}, false));
    StartService(SimServer());
    ASSERT_TRUE(log.WaitFor("[System] Server REGISTRATION OK", 15s)) << log.All();
    EXPECT_TRUE(log.WaitFor("[System] Loading channels...OK", 15s)) << log.All();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Output() << sim.Record();
    EXPECT_EQ(log.Count("[System] Connecting to primary server (settings changed): " + SimServer()), 1u);
    EXPECT_EQ(log.Count("[System] Logging to server " + SimServer()), 1u) << log.All();
    EXPECT_EQ(log.Count("Ruviveredor INITIALIZATION OK"), 1u);
    thread->Terminate();
    thread->WaitFor();
    TBLK& blk = thread->Blk();
    EXPECT_EQ(blk.Identity().OwnId, 0x1234);
    EXPECT_EQ(blk.Identity().ServiceNumber, 9);
    EXPECT_EQ(blk.ChannelAt(3)->Name(), "Тел 3"_cp1251);
    EXPECT_EQ(blk.NodeAt(4)->Owner, 55);
    EXPECT_EQ(sessions.channels, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(config.results, std::vector<int32_t>{0});
}

TEST_F(LinkTest, InvalidParametersTwiceGiveOneOldFormatRetry) {
    OldFormatTried = false;  // process-wide: a repeated run of this test starts afresh
    ASSERT_TRUE(sim.Start(R"(
set result -13,-13,0
expect register new within 10s
expect register old within 5s
expect no register within 2s
)", {}, false));
    StartService(SimServer());
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Output() << sim.Record();
    EXPECT_EQ(log.Count("[System] Server REGISTRATION FAILURE: -13: " +
                        std::string("Некорректные параметры регистрации!"_cp1251)),
              2u)
        << log.All();
    EXPECT_EQ(log.Count("Пробуем зарегистрироваться по старому способу..."_cp1251), 1u);
    EXPECT_EQ(log.Count("[System] Logging to server " + SimServer() + "in old format..."), 1u);
    EXPECT_TRUE(OldFormatTried);
}

TEST_F(LinkTest, IncompatibleServerVersionSendsNoStartRequests) {
    ASSERT_TRUE(sim.Start(R"(
set version 2.16.101
expect register new within 10s
expect no msg 9 within 2s
expect no msg 3 within 1ms
expect no msg 13 within 1ms
)", {}, false));
    StartService(SimServer());
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Output() << sim.Record();
    EXPECT_TRUE(log.WaitFor("[System] Detected server 2.16.101\r\nRequired: 2.15.101")) << log.All();
    EXPECT_EQ(log.Count("REGISTRATION OK"), 0u);
}

TEST_F(LinkTest, LinkDropReconnectsThreeSecondsLater) {
    ASSERT_TRUE(sim.Start("expect register new within 10s\n", {"--linger"}));
    StartService(SimServer());
    ASSERT_TRUE(log.WaitFor("[System] Server REGISTRATION OK", 15s)) << log.All();
    ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 15s)) << log.All();
    // Timed from before the drop: the streamed line that reports it may reach the test late.
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_EQ(sim.Control("drop"), "OK");
    ASSERT_TRUE(log.WaitFor("[System] NET DISCONNECTED (LastError=", 10s)) << log.All();
    // The line is logged before the sessions hear of the loss.
    for (int i = 0; i < 1000 && sessions.linkLost.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(log.WaitFor("[System] NET RECONNECTED", 15s)) << log.All();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_GE(back - dropped, 2500ms);
    EXPECT_EQ(sessions.linkLost.load(), 1);
    EXPECT_TRUE(log.WaitForCount("[System] Server REGISTRATION OK", 2, 15s)) << log.All();
    EXPECT_EQ(log.Count("[System] Logging to server "), 2u);
}

// The server confirms readiness (116) right behind its registration reply; when the link drops
// while the main thread still handles the reply, the queued 116 is performed after the drop.
TEST_F(LinkTest, LinkDropWhileTheRegistrationIsHandledStillReconnects) {
    ASSERT_TRUE(sim.Start("expect register new within 10s\n", {"--linger"}));
    StartService(SimServer(), {}, &gatedTariff);
    ASSERT_TRUE(gatedTariff.WaitEntered(15s)) << log.All();  // the main thread is inside the reply
    // 116 and the hardware-ready report 112 wait in the queue behind it.
    bool queued = false;
    for (int i = 0; i < 1000 && !queued; ++i) {
        queued = thread->TaskCount() >= 2;
        if (!queued) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(queued) << thread->TaskCount();
    EXPECT_EQ(sim.Control("drop"), "OK");
    ASSERT_TRUE(log.WaitFor("[System] NET DISCONNECTED (LastError=", 10s)) << log.All();
    gatedTariff.Open();
    ASSERT_TRUE(log.WaitFor("[System] NET RECONNECTED", 15s)) << log.All();
    EXPECT_TRUE(log.WaitForCount("[System] Server REGISTRATION OK", 2, 15s)) << log.All();
}

// An offer that came right before the link dropped is still queued when the drop is reported:
// the sessions must hear of it before the loss, which puts its channel back to waiting for
// offers; heard after the loss, its channel would wait for ever for the answer to its take.
TEST_F(LinkTest, TheSessionsHearOfALostLinkAfterWhatItDeliveredBeforeTheDrop) {
    ASSERT_TRUE(sim.Start("expect register new within 10s\ncall 3 scenario 5\n", {"--linger"}));
    StartService(SimServer(), {}, &gatedTariff);
    ASSERT_TRUE(gatedTariff.WaitEntered(15s)) << log.All();  // the main thread is inside the reply
    // 116, the hardware-ready report 112 and the offer wait in the queue behind it.
    ASSERT_TRUE(WaitFor([&] { return thread->TaskCount() >= 3; })) << thread->TaskCount();
    EXPECT_EQ(sim.Control("drop"), "OK");
    ASSERT_TRUE(log.WaitFor("[System] NET DISCONNECTED (LastError=", 10s)) << log.All();
    gatedTariff.Open();
    ASSERT_TRUE(WaitFor([&] { return sessions.Heard().size() >= 2; }));
    EXPECT_EQ(sessions.Heard(), (std::vector<std::string>{"call 3", "link lost"}));
    EXPECT_TRUE(log.WaitForCount("[System] Server REGISTRATION OK", 2, 15s)) << log.All();
}

TEST_F(LinkTest, PrimaryAndReserveAlternate) {
    ASSERT_TRUE(sim.Start("", {"--linger"}));
    const RefusingPort refusing;
    const std::string primary = "127.0.0.1:" + std::to_string(refusing.Port());  // nothing listens there
    StartService(primary, SimServer());
    ASSERT_TRUE(log.WaitFor("[System] Connecting to primary server (settings changed): " + primary, 10s));
    ASSERT_TRUE(log.WaitFor("[System] Connecting to reserve server: " + SimServer(), 10s)) << log.All();
    ASSERT_TRUE(log.WaitFor("[System] Server REGISTRATION OK", 15s)) << log.All();
    EXPECT_EQ(sim.Control("drop"), "OK");
    ASSERT_TRUE(log.WaitFor("[System] Connecting to primary server: " + primary, 15s)) << log.All();
    ASSERT_TRUE(log.WaitForCount("[System] Connecting to reserve server: " + SimServer(), 2, 15s)) << log.All();
    EXPECT_TRUE(log.WaitForCount("[System] Server REGISTRATION OK", 2, 15s)) << log.All();
    // The order of the attempts: primary, reserve, primary, reserve.
    std::vector<std::string> attempts;
    for (const auto& l : log.Lines())
        if (l.find("[System] Connecting to ") == 0) attempts.push_back(l.substr(23, 7));
    ASSERT_GE(attempts.size(), 4u);
    EXPECT_EQ(attempts[0], "primary");
    EXPECT_EQ(attempts[1], "reserve");
    EXPECT_EQ(attempts[2], "primary");
    EXPECT_EQ(attempts[3], "reserve");
}
