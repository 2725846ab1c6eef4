// Channel commands over the live link: a test stands in for the session engine, drives whole calls
// with TBLK commands against central-sim's switch model and checks the exact bytes of the hardware
// dialogue in the simulator's record, the node fields and the events fired to the engine.
#include <gtest/gtest.h>

#include <functional>

#include "blk/dial_number.h"
#include "link_test_support.h"

using namespace varn;
using namespace varn::testing;

namespace {

constexpr int32_t kOwnId = 7;

// What the hardware control reports to the session engine, in order. The subscribers run under
// the TBLK lock, so the list is read under it too.
class EngineEvents {
public:
    void Attach(TBLK& blk) {
        std::lock_guard g(blk.Mutex());
        blk.EvCall.Set(0, [this](int32_t n, int32_t id, int32_t) { Add(n, "call " + std::to_string(id)); });
        blk.EvState.Set(0, [this](int32_t n, uint8_t s) { Add(n, "state " + std::to_string(s)); });
        blk.EvDtmf.Set(0, [this](int32_t n, uint8_t d) { Add(n, "dtmf " + std::to_string(d)); });
        blk.EvDigit.Set(0, [this](int32_t n, uint8_t d) { Add(n, "digit " + std::to_string(d)); });
        blk.EvAnswer.Set(0, [this](int32_t n) { Add(n, "answer"); });
        blk.EvBusy.Set(0, [this](int32_t n, int32_t c) { Add(n, "busy " + std::to_string(c)); });
        blk.EvFree.Set(0, [this](int32_t n) { Add(n, "free"); });
        blk.EvLineError.Set(0, [this](int32_t n, int32_t c) { Add(n, "line error " + std::to_string(c)); });
    }
    // Under the TBLK lock.
    const std::vector<std::string>& List() const { return events_; }

private:
    void Add(int32_t node, std::string what) { events_.push_back(std::to_string(node) + " " + what); }
    std::vector<std::string> events_;
};

// A simulated switch with one channel and the service linked to it, the node taken.
class LinkedChannel {
public:
    bool Start(const std::string& folderName, const std::string& channelLine, int32_t node) {
        node_ = node;
        // Commands for a node the service does not hold fail the run.
        if (!sim.Start("set ownid " + std::to_string(kOwnId) + "\nset strict-ownership on\n" + channelLine + "\n"))
            return false;
        service = std::make_unique<LinkedService>(folderName, sim.Port());
        if (!service->log.WaitFor("[System] Loading channels...OK", 20s)) return false;
        events.Attach(Blk());
        Locked([&] { Blk().TakeNode(node_, 1, 0); });
        // The grant is followed by a status query, which an idle line answers with msOffline.
        return WaitForNode(Blk(), node_, [](const NodeRec& n) { return n.Owner == kOwnId && n.IntState == insIdle; },
                           15s);
    }
    TBLK& Blk() { return service->Blk(); }
    NodeRec& Node() { return *Blk().NodeAt(node_); }
    void Locked(const std::function<void()>& fn) {
        std::lock_guard g(Blk().Mutex());
        fn();
    }
    template <typename Pred>
    bool WaitFor(Pred pred) {
        return WaitForNode(Blk(), node_, pred, 15s);
    }
    // One script line through the control socket.
    bool Sim(const std::string& line) { return sim.Control(line) == "OK"; }
    // Frees the node and ends the simulator's run; true when it gave the node back and met every
    // expectation of its own (envelope, lengths, ownership of every command).
    bool Finish() {
        Locked([&] { Blk().TakeNode(node_, 0, 0); });
        bool freed = WaitForOwner(Blk(), node_, -1, 15s);
        return sim.Quit(20s) == 0 && freed;
    }
    std::string Diagnostics() { return sim.Output() + sim.Record() + (service ? service->log.All() : ""); }

    // Expected record lines: a command from the service ("<- 08 code node tail") and an event to
    // it ("-> 6D code node tail"); msVoiceOperation carries its mode before the node.
    std::string Out(uint8_t code, std::string_view tail = {}) const { return "<- " + Bytes(0x08, code, tail); }
    std::string In(uint8_t code, std::string_view tail = {}) const { return "-> " + Bytes(0x6D, code, tail); }
    std::string Voice(uint8_t mode) const {
        std::string p;
        WireWriter(p).u8(0x6D).u8(18).u8(mode).i32(node_).u16(0);
        return "-> " + RecordHex(p);
    }

    CentralSim sim;
    EngineEvents events;  // outlives the service, whose thread fires into it
    std::unique_ptr<LinkedService> service;

private:
    std::string Bytes(uint8_t first, uint8_t code, std::string_view tail) const {
        std::string p;
        WireWriter(p).u8(first).u8(code).i32(node_).bytes(tail);
        return RecordHex(p);
    }
    int32_t node_ = -1;
};

std::string Le32(int32_t v) {
    std::string s;
    WireWriter(s).i32(v);
    return s;
}

// An incoming call: the line rings, ChanOn seizes it, ChanHold holds it again, a two-fragment
// phrase plays once to its end, the caller's DTMF digits reach the node, ChanOff releases it and
// msOffline brings it back to idle; then the node is freed. The same dialogue on every line type
// that answers an incoming seizure with msOnline.
void IncomingCallFlow(const std::string& folderName, const std::string& channelLine, int32_t node,
                      uint8_t callDir) {
    LinkedChannel c;
    ASSERT_TRUE(c.Start(folderName, channelLine, node)) << c.Diagnostics();
    const std::string n = std::to_string(node);

    ASSERT_TRUE(c.Sim("caller " + n + " ring callid 77"));
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.IntState == insCall; })) << c.Diagnostics();
    c.Locked([&] {
        EXPECT_EQ(c.Node().State, 4);
        EXPECT_EQ(c.Node().CallId, 77);
        EXPECT_EQ(c.Node().CallDir, callDir);
        // Held across the command and the check, so the answer cannot overtake them.
        c.Blk().ChanOn(node);
        EXPECT_EQ(c.Node().IntState, insWHold);
        EXPECT_EQ(c.Node().TimeOut, 4000);
    });
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.IntState == insHold && r.State == 1; })) << c.Diagnostics();

    c.Locked([&] {
        c.Blk().ChanHold(node);
        EXPECT_EQ(c.Node().IntState, insWHold);
    });
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.IntState == insHold && r.State == 1; })) << c.Diagnostics();

    const std::string phrase("\x01\x00\x02\x00", 4);  // voice fragments 1 and 2
    c.Locked([&] {
        c.Blk().ConnectPhraseEx(node, phrase, 1);
        EXPECT_EQ(c.Node().IntState, insVoice);
        EXPECT_EQ(c.Node().PendingPhrase, phrase);
    });
    // The start report (State 3) keeps the phrase pending; the end report clears it.
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) {
        return r.IntState == insHold && r.State == 1 && r.PendingPhrase.empty();
    })) << c.Diagnostics();

    ASSERT_TRUE(c.Sim("caller " + n + " dtmf 12#"));
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.Digits == "\x11\x12\x1C"; })) << c.Diagnostics();

    c.Locked([&] {
        c.Blk().ChanOff(node);
        EXPECT_EQ(c.Node().IntState, insReset);
        EXPECT_EQ(c.Node().TimeOut, 5000);
    });
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.IntState == insIdle && r.State == 0 && r.TimeOut == -1; }))
        << c.Diagnostics();
    c.Locked([&] { EXPECT_EQ(c.Node().CallDir, 0); });
    ASSERT_TRUE(c.Finish()) << c.Diagnostics();

    const std::string record = c.sim.Record();
    const std::vector<std::string> dialogue{
        c.Out(0x19),                                   // status query after the grant
        c.In(0x00),                                    // msOffline: the line is idle
        c.In(0x03, Le32(77)),                          // msCall, CallID 77
        c.Out(0x01),                                   // cmSeizure (ChanOn)
        c.In(0x02),                                    // msOnline: held
        c.Out(0x04),                                   // cmHold (ChanHold)
        c.In(0x02),                                    // msOnline
        c.Out(0x16, std::string("\x01", 1) + phrase),  // cmConnectVoice, once
        c.Voice(0),                                    // voice started
        c.Voice(1),                                    // voice ended
        c.In(0x01, "\x11\x12\x1C"),                    // msNumber: DTMF 1 2 #
        c.Out(0x03),                                   // cmDisconnect (ChanOff)
        c.In(0x00),                                    // msOffline
    };
    EXPECT_EQ(HardwareDialogue(record, node), dialogue) << record;
    EXPECT_EQ(OwnerRequests(record, node),
              (std::vector<std::string>{OwnerRequestHex(node, 1, kOwnId), OwnerRequestHex(node, 0, kOwnId)}));
    c.Locked([&] {
        EXPECT_EQ(c.events.List(), (std::vector<std::string>{n + " call 77", n + " state 1", n + " state 1",
                                                             n + " state 3", n + " state 1", n + " dtmf 1",
                                                             n + " dtmf 2", n + " dtmf 12", n + " state 0"}));
    });
}

}  // namespace

TEST(ChannelLink, IncomingCallOnTelephoneSet) {
    IncomingCallFlow("channel-pa", "channel 3 type=ПА dir=двунапр name=\"Тел 3\"", 3, 0);
}

TEST(ChannelLink, IncomingCallOnTwoWayTrunk) {
    IncomingCallFlow("channel-slm", "channel 12 type=СЛМ dir=двунапр name=\"СЛМ 12\"", 12, 1);
}

// An outgoing dial on an outgoing trunk: the number goes through the channel's dialling rule,
// DialNumber stores it with the AON and category prefixes and seizes the line, msReadyForNum and
// msAnswer follow, ChanOff releases the line.
TEST(ChannelLink, OutgoingDialOnOutgoingTrunk) {
    constexpr int32_t node = 20;
    LinkedChannel c;
    // Flags bit 5: the dial time is counted from the digits.
    ASSERT_TRUE(c.Start("channel-slm-out", "channel 20 type=СЛМ dir=исход name=\"СЛМ 20\" flags=0x20 rule8=\"PCN,P=9\"",
                        node))
        << c.Diagnostics();

    std::string dial;
    c.Locked([&] {
        const std::string rule(c.Blk().ChannelAt(node)->Counted(70, 100));
        dial = ConvertDialNumber(c.Blk().SystemParams(), "", "8(495)1234567", rule);
    });
    ASSERT_EQ(dial, "94951234567");
    c.Locked([&] {
        c.Blk().DialNumber(node, dial, 2, 0x13);
        EXPECT_EQ(c.Node().IntState, insWReady);
        EXPECT_EQ(c.Node().State, 6);
        EXPECT_EQ(c.Node().CallDir, 2);
        EXPECT_EQ(c.Node().TimeOut, 2000 + 11 * 4000 + 1000);  // eleven digits, slow dialling
    });
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.IntState == insAnswered && r.State == 10; }))
        << c.Diagnostics();

    c.Locked([&] { c.Blk().ChanOff(node); });
    ASSERT_TRUE(c.WaitFor([](const NodeRec& r) { return r.IntState == insIdle && r.State == 0 && r.CallDir == 0; }))
        << c.Diagnostics();
    ASSERT_TRUE(c.Finish()) << c.Diagnostics();

    const std::string record = c.sim.Record();
    // AON index 2 without the escape flag is 0x42, category 0x13 is 0x51 0x53, then the digits.
    const std::string number("\x42\x51\x53\x09\x04\x09\x05\x01\x02\x03\x04\x05\x06\x07", 14);
    const std::vector<std::string> dialogue{
        c.Out(0x19),          // status query after the grant
        c.In(0x00),           // msOffline: idle
        c.Out(0x06, number),  // cmStoreNumber
        c.Out(0x01),          // cmSeizure
        c.In(0x08),           // msReadyForNum
        c.In(0x05),           // msAnswer
        c.Out(0x03),          // cmDisconnect (ChanOff)
        c.In(0x00),           // msOffline
    };
    EXPECT_EQ(HardwareDialogue(record, node), dialogue) << record;
    const std::string n = std::to_string(node);
    c.Locked([&] {
        EXPECT_EQ(c.events.List(), (std::vector<std::string>{n + " state 6", n + " answer", n + " state 0"}));
    });
}
