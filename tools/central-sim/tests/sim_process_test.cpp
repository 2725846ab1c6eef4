// The simulator as a real process, driven over loopback TCP by a test client in the service's role.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/wire.h"
#include "test_client.h"

using namespace simtest;

namespace {

// Turns each script line into its own pair of arguments, "-e" and the text, keeping their order,
// since the simulator runs the script in that order.
std::vector<std::string> Lines(std::initializer_list<const char*> lines) {
    std::vector<std::string> args;
    for (const char* l : lines) {
        args.push_back("-e");
        args.push_back(l);
    }
    return args;
}

std::string Cmd(uint8_t code, int32_t node, std::string_view extra = {}) {
    // The braces matter: they make a string of two characters, 8 and the code, while parentheses
    // would make eight copies of the code.
    return std::string{char(8), char(code)} + Le32(node) + std::string(extra);
}

// Builds the 36-byte ownership request: node at offset 1, mode at 5 and owner at 6, the same
// places the tests read in the 0x6B report. The tests use mode 1 to take a node and mode 0 to free
// it.
std::string OwnerRequest(int32_t node, uint8_t mode, int32_t owner) {
    std::string p;
    varn::WireWriter(p).u8(7).i32(node).u8(mode).i32(owner).i32(0).i32(0).i32(18).i32(-1).i32(-1).zeros(6);
    return p;
}

int32_t At32(const std::string& s, size_t off) {
    varn::WireReader r(s);
    r.seek(off);
    return r.i32(INT32_MIN);
}

// The leading \x01 is the message code; the text after it is the comma-separated list that the
// simulator splits into items.
const char* kRegistration = "\x01ServiceType=RORUDUZUVUdivozu,NewOper=1,OldOper=-1,ServiceVer=2.15.101.0";

// Registers and returns the registration reply.
std::string Register(TestClient& c) {
    c.sendPayload(kRegistration);
    // Anything that arrives before the reply is dropped. A timeout gives an empty string, which
    // the callers catch with a size or empty check.
    auto reply = c.receivePrefix("\x65");
    return reply.value_or("");
}

}  // namespace

TEST(CentralSimProcess, RegistrationChannelsProbesAndChannelList) {
    std::string rec = TempPath("registration.rec");
    SimProcess sim;
    // The script is built in a lambda so that "-r" and the record path can be added after the
    // script lines. The client below sends its messages in the order the script expects them.
    ASSERT_TRUE(sim.start([&] {
        auto a = Lines({"set ownid 0x105", "set service 9", "set version 2.15.7", "set aon-index 4",
                        "set category 2", "block u16 12 3",
                        "channel 3 type=ПА dir=двунапр name=\"Тел 3\" flags=0x20 rule8=N text6=77",
                        "channel 4 type=СЛМ dir=исход owner=55 mode3",
                        "expect register new within 5 s", "expect msg 9/1 within 3 s", "expect msg 9/0",
                        "expect msg 3", "expect msg 13/0", "probe 13 within 3 s", "probe 29", "probe 103",
                        "expect msg 11 within 3 s"});
        a.insert(a.end(), {"-r", rec});
        return a;
    }()));
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    std::string reply = Register(c);
    ASSERT_EQ(reply.size(), 2093u);
    EXPECT_EQ(At32(reply, 1), 0);
    // Version 2.15.7 is packed as 0x02000F07: 2 in the top byte, 15 in the second lowest and 7 in
    // the lowest.
    EXPECT_EQ(uint32_t(At32(reply, 17)), (2u << 24) + (15u << 8) + 7u);
    // The reply's block starts at offset 17, so "block u16 12 3" lands at 29. Only 16 bits were
    // set, and the mask removes the two bytes that follow them.
    EXPECT_EQ(At32(reply, 17 + 12) & 0xFFFF, 3);
    EXPECT_EQ(At32(reply, 2065), 9);
    EXPECT_EQ(At32(reply, 2069), 0x105);
    ASSERT_EQ(At32(reply, 2077), 8);
    // The stored offset counts from the byte after the message code, hence the extra 1.
    EXPECT_EQ(At32(reply, 1 + size_t(At32(reply, 2081))), 4);

    // receive() is used here instead of receivePrefix(), so the order is checked too: channel 3,
    // channel 4, then 116, then 112 with 1, with nothing in between.
    auto ch3 = c.receive();
    ASSERT_TRUE(ch3 && ch3->size() == 788 && (*ch3)[0] == 14);
    EXPECT_EQ(At32(*ch3, 1), 3);
    EXPECT_EQ(ch3->substr(1 + 29, 3), "\x02\xCF\xC0");  // "ПА" in CP1251
    EXPECT_EQ(At32(*ch3, 1 + 507), 0x20);
    auto ch4 = c.receive();
    ASSERT_TRUE(ch4 && (*ch4)[0] == 14);
    // A timeout yields an empty optional, which never equals a string, so a missing message fails
    // the comparison without a separate check.
    EXPECT_EQ(c.receive(), std::string(1, char(116)));
    EXPECT_EQ(c.receive(), std::string("\x70\x01", 2));

    // The length is passed explicitly because two of these messages end in a zero byte, which
    // would be lost if they were treated as C strings. Only message 3 is a single byte.
    for (const char* start : {"\x09\x01", "\x09\x00", "\x03", "\x0D\x00"})
        c.sendPayload(std::string_view(start, start[0] == 3 ? 1 : 2));
    // Keep-alive probes with the exact answers: 113, low byte of OwnId, ServiceNumber; 41 twice.
    EXPECT_EQ(c.receive(), std::string(1, char(13)));
    // OwnId 0x105 does not fit in one byte, so this answer shows that just its low byte, 0x05, is
    // compared.
    c.sendPayload(std::string{char(113), char(0x05)} + Le32(9));
    EXPECT_EQ(c.receive(), std::string(1, char(29)));
    c.sendPayload(std::string(1, char(41)));
    EXPECT_EQ(c.receive(), std::string(1, char(103)));
    c.sendPayload(std::string(1, char(41)));

    // The word of node n sits at 4 + 4 * n. Nodes 3 and 4 were described in the script and node 5
    // was not, which gives the three kinds of value checked below.
    c.sendPayload(std::string(1, char(11)));
    auto list = c.receivePrefix("\x6F");
    ASSERT_TRUE(list && list->size() == 30724);
    EXPECT_EQ(uint32_t(At32(*list, 4 + 4 * 3)), 0x0FFFFFFFu);             // free
    EXPECT_EQ(uint32_t(At32(*list, 4 + 4 * 4)), 55u | (1u << 28));        // owned by 55, mode 3
    EXPECT_EQ(At32(*list, 4 + 4 * 5), 0);                                 // not described
    // The process has to end before the record is read, otherwise its last lines could still be
    // missing.
    EXPECT_EQ(sim.wait(), 0) << sim.output();
    EXPECT_TRUE(c.problems.empty());
    std::string record = ReadFile(rec);
    EXPECT_NE(record.find("<- registration: ServiceType=RORUDUZUVUdivozu"), std::string::npos) << record;
    // The record prints the own id in decimal, 0x105 = 261, and then the message bytes in hex: the
    // code 0x65 and the first byte of the result.
    EXPECT_NE(record.find("-> registration reply result=0 version=2.15.7 service=9 ownid=261 | 65 00"),
              std::string::npos);
    EXPECT_NE(record.find("== end: all expectations met"), std::string::npos);
}

TEST(CentralSimProcess, OwnershipTakeRefuseFree) {
    SimProcess sim;
    // Node 4 belongs to service 55 from the start. Its setup must not send a report after the
    // registration, as the first 0x6B read below has to be about node 3.
    ASSERT_TRUE(sim.start(Lines({"set ownid 7", "channel 3 type=ПА", "channel 4 type=ПА",
                                 "owner 4 55 quiet", "expect register", "expect take 3 within 5 s",
                                 "expect take 4", "expect free 3", "expect free 4"})));
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_FALSE(Register(c).empty());
    // A granted take is confirmed by a report that repeats the mode and names the requester, 7, as
    // owner.
    c.sendPayload(OwnerRequest(3, 1, 7));
    auto taken = c.receivePrefix("\x6B");
    ASSERT_TRUE(taken && taken->size() == 36);
    EXPECT_EQ(At32(*taken, 1), 3);
    EXPECT_EQ((*taken)[5], 1);
    EXPECT_EQ(At32(*taken, 6), 7);

    c.sendPayload(OwnerRequest(4, 1, 7));  // owned by service 55: the report names 55
    auto refused = c.receivePrefix("\x6B");
    ASSERT_TRUE(refused);
    EXPECT_EQ(At32(*refused, 1), 4);
    // The refusal keeps mode 1, just like a granted take. Only the owner field tells them apart,
    // so a service has to compare it with its own id.
    EXPECT_EQ((*refused)[5], 1);
    EXPECT_EQ(At32(*refused, 6), 55);

    c.sendPayload(OwnerRequest(3, 0, 7));
    auto freed = c.receivePrefix("\x6B");
    ASSERT_TRUE(freed);
    // A freed node is reported with mode 0 and owner -1.
    EXPECT_EQ((*freed)[5], 0);
    EXPECT_EQ(At32(*freed, 6), -1);

    c.sendPayload(OwnerRequest(4, 0, 7));  // not ours to free: still 55
    auto stays = c.receivePrefix("\x6B");
    ASSERT_TRUE(stays);
    EXPECT_EQ(At32(*stays, 6), 55);
    // "expect take 4" and "expect free 4" were met although both requests were turned down: those
    // expectations match what the service asks for, not what it gets.
    EXPECT_EQ(sim.wait(), 0) << sim.output();
}

TEST(CentralSimProcess, OfferedCallWithSwitchAnswers) {
    SimProcess sim;
    // The script and the client below run in lockstep: each expectation waits for the matching
    // client message, and the next action, such as the caller's DTMF, starts only after it.
    // Changing the order on one side means changing it on the other.
    ASSERT_TRUE(sim.start(Lines({"set ownid 7", "set fragment 50ms", "channel 3 type=ПА", "channel 8 type=СЛМ dir=исход",
                                 "expect register within 5 s", "call 3 scenario 5 route R1 aon 2",
                                 "expect take 3", "expect cmGetNodeStatus on node 3", "expect cmSeizure on node 3",
                                 "expect cmConnectVoice on node 3", "caller 3 dtmf 12#",
                                 "expect anyorder take 8", "expect cmConnect node 3 peer 8 within 3 s",
                                 "expect cmDisconnect on node 3 within 3 s", "expect free 3"})));
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_FALSE(Register(c).empty());
    auto call = c.receivePrefix("\x6E");
    ASSERT_TRUE(call && call->size() == 49);
    // These are the values of the script's call line: node 3, aon 2 and scenario 5, then the route
    // as a length byte and its text.
    EXPECT_EQ(At32(*call, 1), 3);
    EXPECT_EQ(At32(*call, 5), 2);
    EXPECT_EQ(At32(*call, 21), 5);
    EXPECT_EQ(call->substr(33, 3), "\x02R1");

    // The call is only offered; the service takes the node before it sends any command for it.
    c.sendPayload(OwnerRequest(3, 1, 7));
    ASSERT_TRUE(c.receivePrefix("\x6B"));
    c.sendPayload(Cmd(25, 3));  // status of a ringing line: msCall
    // Just the code, the event and the node are compared, so bytes after the first six are left
    // open.
    EXPECT_EQ(c.receivePrefix("\x6D").value_or("").substr(0, 6), std::string("\x6D\x03", 2) + Le32(3));
    c.sendPayload(Cmd(1, 3));   // seizure of a ringing line: msOnline
    EXPECT_EQ(c.receivePrefix("\x6D"), std::string("\x6D\x02", 2) + Le32(3));
    // The length 5 is given because of the zero bytes inside: as a C string the argument would
    // stop after \x05 and lose the second fragment.
    c.sendPayload(Cmd(22, 3, std::string("\x01\x05\x00\x06\x00", 5)));  // two fragments, once
    // The script's DTMF goes out as soon as the phrase is seen, so it may overtake the voice reports.
    std::vector<std::string> events;
    // Reads all three events before judging any, since their order may vary. A timeout adds an
    // empty string, which the filter skips and the comparisons then miss.
    for (int k = 0; k < 3; ++k) events.push_back(c.receivePrefix("\x6D").value_or(""));
    // Picking out the voice reports drops the DTMF event but keeps their own order, so the report
    // with 0 must still come before the one with 1.
    std::vector<std::string> voice;
    for (auto& e : events)
        if (e.size() > 1 && e[1] == 0x12) voice.push_back(e);
    EXPECT_EQ(voice, (std::vector<std::string>{std::string("\x6D\x12\x00", 3) + Le32(3) + std::string(2, '\0'),
                                               std::string("\x6D\x12\x01", 3) + Le32(3) + std::string(2, '\0')}));
    // The caller's "12#" arrives after the node as 0x11, 0x12, 0x1C, one byte per key.
    EXPECT_NE(std::find(events.begin(), events.end(), std::string("\x6D\x01", 2) + Le32(3) + "\x11\x12\x1C"),
              events.end());

    // Outgoing leg on the trunk: number, seizure, then readiness and the answer.
    c.sendPayload(OwnerRequest(8, 1, 7));
    ASSERT_TRUE(c.receivePrefix("\x6B"));
    // The digits to dial, 1 and 2, are sent before the seizure, so the number is already there
    // when the line is seized.
    c.sendPayload(Cmd(6, 8, "\x01\x02"));
    c.sendPayload(Cmd(1, 8));
    EXPECT_EQ(c.receivePrefix("\x6D"), std::string("\x6D\x08", 2) + Le32(8));
    EXPECT_EQ(c.receivePrefix("\x6D"), std::string("\x6D\x05", 2) + Le32(8));
    // The peer, 8, goes into the slot where other commands carry their node, and node 3 follows
    // it. The report has them the other way round: 3, then 8.
    c.sendPayload(Cmd(2, 8, Le32(3) + std::string(1, '\0')));  // ConnMatr: 08 02 NodeTo node 00
    EXPECT_EQ(c.receivePrefix("\x6D"), std::string("\x6D\x09", 2) + Le32(3) + Le32(8) + std::string(1, '\0'));

    // Ending the call is answered by event 0 for the node, the same event a caller's hangup
    // produces. The node stays owned until it is freed below.
    c.sendPayload(Cmd(3, 3));
    EXPECT_EQ(c.receivePrefix("\x6D"), std::string("\x6D\x00", 2) + Le32(3));
    c.sendPayload(OwnerRequest(3, 0, 7));
    ASSERT_TRUE(c.receivePrefix("\x6B"));
    EXPECT_EQ(sim.wait(), 0) << sim.output();
}

// Each case registers correctly and then breaks one rule. A failure has to show twice: in the exit
// code 1 and as a "!! FAIL" line in the record.
TEST(CentralSimProcess, FailuresExitNonZero) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::string send;   // what the test client sends after registering
    };
    const Case cases[] = {
        {"expectation not met", Lines({"expect register within 5 s", "expect cmConnectVoice on node 3 within 300 ms"}), ""},
        {"wrong keep-alive answer", Lines({"set ownid 7", "expect register within 5 s", "probe 13 within 3 s"}),
         std::string{char(113), char(8)} + Le32(3)},
        {"unexpected message", Lines({"expect register within 5 s", "expect no msg 3 within 2 s"}), "\x03"},
        {"protocol violation", Lines({"expect register within 5 s", "wait 2 s"}), std::string("\xC8\x01", 2)},
    };
    for (const Case& k : cases) {
        std::string rec = TempPath("fail.rec");
        // A copy is needed because the cases are const and the record path is added to the
        // arguments.
        auto args = k.script;
        args.insert(args.end(), {"-r", rec});
        SimProcess sim;
        ASSERT_TRUE(sim.start(args)) << k.name;
        TestClient c;
        ASSERT_TRUE(c.connect(sim.port())) << k.name;
        ASSERT_FALSE(Register(c).empty()) << k.name;
        // The first case sends nothing: its failure is the 300 ms running out.
        if (!k.send.empty()) {
            // The wrong answer must follow the probe, so the client waits for code 13 before
            // sending it.
            if (k.send[0] == 113) c.receivePrefix("\x0D");
            c.sendPayload(k.send);
        }
        EXPECT_EQ(sim.wait(), 1) << k.name << "\n" << sim.output();
        EXPECT_NE(ReadFile(rec).find("!! FAIL"), std::string::npos) << k.name;
    }
}

TEST(CentralSimProcess, MalformedInputFromTheServiceDoesNotStopIt) {
    std::string rec = TempPath("malformed.rec");
    SimProcess sim;
    ASSERT_TRUE(sim.start([&] {
        // With strict mode off, bad input is written to the record but does not fail the run,
        // which is why exit code 0 is expected at the end. The script also expects the link to
        // drop once and a second registration to follow.
        auto a = Lines({"set strict off", "channel 3 type=ПА", "expect register within 5 s", "expect disconnect within 5 s",
                        "expect register within 5 s", "probe 29 within 3 s"});
        a.insert(a.end(), {"-r", rec});
        return a;
    }()));
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_FALSE(Register(c).empty());
    std::string good = ServicePacket("\x29");
    // The valid packet has 29 bytes. Each copy breaks one field: a block of 5000 bytes, a block
    // shorter than its own length field, and an offset of 100000.
    std::string overrun = good, tiny = good, offset = good;
    overrun.replace(24, 4, Le32(5000));
    tiny.replace(24, 4, Le32(1));
    offset.replace(8, 4, Le32(100000));
    // The packets go out in correct TPKT frames, so the fault is found in the envelope and the
    // link stays up for the next one. The first two are cut inside the header and right after it.
    for (const std::string& bad : {good.substr(0, 7), good.substr(0, 24), overrun, tiny, offset})
        c.sendRaw(varn::tpkt::frame(bad));
    // Here the envelope is correct and the payload is bad: requests cut short, a command without
    // its code, node numbers 9000 and -5 outside the 7680 the channel list holds, a length of
    // 0x7FFFFFFF, an open quote, and 30000 repeated bytes.
    for (const std::string& p : {std::string("\x07\x03", 2), std::string("\x08", 1), Cmd(1, 9000), Cmd(1, -5),
                                 std::string("\x08\x16\x03\x00", 4), Cmd(22, 3, "\x01\x05"), std::string("\x12\xFF\xFF\xFF\x7F", 5),
                                 std::string("\x01\"unterminated", 14), std::string(30000, '\x08')})
        c.sendPayload(p);
    // The length field is right, 4 + 4 = 8 bytes, and only the version byte is wrong: TPKT
    // requires 3.
    c.sendRaw(std::string("\x04\x00\x00\x08garb", 8));  // not TPKT: the simulator closes the link
    EXPECT_TRUE(c.waitClosed(5s));

    // A new client is needed because the first one's link is finished. It shows that the simulator
    // still accepts connections and runs the rest of the script.
    TestClient again;
    ASSERT_TRUE(again.connect(sim.port()));
    ASSERT_FALSE(Register(again).empty());
    EXPECT_EQ(again.receivePrefix("\x1D"), std::string(1, char(29)));
    again.sendPayload(std::string(1, char(41)));
    EXPECT_EQ(sim.wait(), 0) << sim.output();
    std::string record = ReadFile(rec);
    // The number 5000 ties this line to the overrun packet above.
    EXPECT_NE(record.find("protocol violation by the service: envelope: BlockLength 5000 runs past the packet"),
              std::string::npos) << record;
    EXPECT_NE(record.find("TPKT framing error"), std::string::npos);
}

TEST(CentralSimProcess, ControlSocketAndMalformedPacketsOnCommand) {
    SimProcess sim;
    // Port 0 asks for any free port, and start() returns only after the control port has been
    // printed as well. The single script line describes a channel; everything else is driven
    // through the socket.
    ASSERT_TRUE(sim.start({"--control-port", "0", "-e", "channel 3 type=ПА"}));
    asio::io_context io;
    asio::ip::tcp::socket ctl(io);
    ctl.connect({asio::ip::make_address("127.0.0.1"), sim.controlPort()});
    // Kept outside the lambda because read_until may take in more than one line; what is left over
    // serves the next call.
    asio::streambuf in;
    // Sends one line and blocks until one line comes back, so each command has been answered
    // before the next is sent.
    auto command = [&](const std::string& line) {
        asio::write(ctl, asio::buffer(line + "\n"));
        asio::read_until(ctl, in, '\n');
        std::string reply;
        std::istream is(&in);
        std::getline(is, reply);
        return reply;
    };
    EXPECT_EQ(command("set ownid 7"), "OK");
    // An unknown command gets an ERROR line and the session goes on. It is not counted as a
    // failure: the total at quit is 1.
    EXPECT_EQ(command("frobnicate"), "ERROR unknown command \"frobnicate\"");
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_FALSE(Register(c).empty());
    // The registration was over before this command was sent, so an expectation must also match
    // messages that have already arrived.
    EXPECT_EQ(command("expect register within 3 s"), "OK");
    EXPECT_EQ(command("caller 3 hangup"), "OK");
    EXPECT_EQ(c.receivePrefix("\x6D"), std::string("\x6D\x00", 2) + Le32(3));
    // A flood goes on in the background, every probe of it on the wire; bad flood lines are refused.
    EXPECT_EQ(command("flood probe 29 every 2ms for 20ms"), "OK");
    // 20 ms at one probe every 2 ms makes 10. receive() skips nothing, so the probes must come one
    // after another.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.receive(), std::string(1, char(29))) << i;
    // The lines fail for different reasons: 14 is not accepted as a probe, a period of 0 is
    // refused, and the rest lack the period, the duration or its value. rfind with position 0
    // tests only the start of the reply.
    for (const char* bad : {"flood probe 14 every 1ms for 1s", "flood probe 13 every 0ms for 1s", "flood probe 13",
                            "flood probe 13 every 1ms", "flood probe 13 every 1ms for"})
        EXPECT_EQ(command(bad).rfind("ERROR", 0), 0u) << bad;

    EXPECT_EQ(command("malformed block-overrun"), "OK");
    EXPECT_EQ(command("malformed truncated 107 10"), "OK");
    EXPECT_EQ(command("malformed bad-tpkt"), "OK");
    EXPECT_TRUE(c.waitClosed(5s));  // the bad frame breaks our reassembler: nothing after it
    EXPECT_FALSE(c.problems.empty());  // the overrun block was noticed
    // Nothing sends this command, so the 200 ms run out. This is the one failure that quit and the
    // exit code report below.
    EXPECT_EQ(command("expect cmSeizure node 3 within 200 ms"), "FAIL not received in time");
    EXPECT_EQ(command("quit"), "FAIL 1 failure(s)");
    EXPECT_EQ(sim.wait(), 1) << sim.output();
}

TEST(CentralSimProcess, ConferencesWithListenersAndAMembersHangUp) {
    SimProcess sim;
    // The hangup of caller 4 is tied to the moment node 5 is added, so the event and the
    // conference reports cross on the wire.
    ASSERT_TRUE(sim.start(Lines({"set ownid 7", "channel 3 type=ПА", "channel 4 type=ПА", "channel 5 type=ПА",
                                 "expect register within 5 s", "expect cmAddNodeToConference on node 5 within 3 s",
                                 "caller 4 hangup", "expect cmDestroyConference within 3 s"})));
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_FALSE(Register(c).empty());
    // All three nodes are taken first, and each report is awaited so that none is left among the
    // conference messages.
    for (int32_t n : {3, 4, 5}) {
        c.sendPayload(OwnerRequest(n, 1, 7));
        ASSERT_TRUE(c.receivePrefix("\x6B"));
    }
    // Builds the expected conference report. A deleted conference has the top bit set in its
    // number, so 9 becomes 0x80000009; two zero bytes and the member nodes in order of joining
    // follow.
    auto info = [](int32_t conf, bool deleted, std::vector<int32_t> nodes) {
        std::string s{char(0x6D), char(0x10)};
        s += Le32(int32_t(uint32_t(conf) | (deleted ? 0x80000000u : 0))) + std::string(2, '\0');
        for (int32_t n : nodes) s += Le32(n);
        return s;
    };
    // Creation names node 3 but does not make it a member: the report is empty until command 19
    // adds it.
    c.sendPayload(Cmd(16, 3, Le32(9)));  // create conference 9 with node 3: empty
    EXPECT_EQ(c.receivePrefix("\x6D\x10"), info(9, false, {}));
    // Commands 19, 20 and 17 carry the conference number where Cmd() puts the node, so they are
    // built by hand.
    c.sendPayload(std::string{char(8), char(19)} + Le32(9) + Le32(3));
    EXPECT_EQ(c.receivePrefix("\x6D\x10"), info(9, false, {3}));
    c.sendPayload(std::string{char(8), char(20)} + Le32(9) + Le32(4));  // listening
    EXPECT_EQ(c.receivePrefix("\x6D\x10"), info(9, false, {3, 4}));
    c.sendPayload(std::string{char(8), char(19)} + Le32(9) + Le32(5));
    // The script hangs the listener up as soon as it sees that command. Reports show the members
    // as they are when they go out: after the listener's offline, none lists it.
    std::vector<std::string> events;
    // Three events are due: the offline of node 4 and two conference reports.
    for (int k = 0; k < 3; ++k) events.push_back(c.receivePrefix("\x6D").value_or(""));
    const std::string offline = std::string("\x6D\x00", 2) + Le32(4);
    // If the offline event is missing, find returns the end and the index is 3. It must be 0 or 1,
    // because at least one report has to follow it.
    const size_t at = size_t(std::find(events.begin(), events.end(), offline) - events.begin());
    ASSERT_LT(at, 2u);
    for (size_t k = at + 1; k < events.size(); ++k) EXPECT_EQ(events[k], info(9, false, {3, 5})) << k;
    for (size_t k = 0; k < at; ++k) EXPECT_EQ(events[k], info(9, false, {3, 4, 5})) << k;
    // The final report still lists the members, 3 and 5, now with the deleted mark.
    c.sendPayload(std::string{char(8), char(17)} + Le32(9));
    EXPECT_EQ(c.receivePrefix("\x6D\x10"), info(9, true, {3, 5}));
    c.sendPayload(std::string{char(8), char(17)} + Le32(9));  // a second destroy crossing the report: ignored
    EXPECT_EQ(sim.wait(), 0) << sim.output();
}

TEST(CentralSimProcess, ManagerNotificationsGoToSubscribedSessionsInPieces) {
    SimProcess sim;
    ASSERT_TRUE(sim.start(Lines({"expect register within 5 s", "notify call single none",  // nobody subscribed yet
                                 "expect msg 12/0 within 3 s", "expect msg 9/21",
                                 "notify conference collected abcdefgh pieces 3", "notify call collected xyz pieces 2",
                                 "notify call single one flag 5", "notify conference single two flag 1",
                                 "notify conference reply 41", "notify conference reply 41 -3 bad",
                                 "workstation 31 operator 5 type WSService busy 1 name Ивана info room"})));
    TestClient c;
    ASSERT_TRUE(c.connect(sim.port()));
    ASSERT_FALSE(Register(c).empty());
    EXPECT_EQ(sim.wait(), 1);  // the first notify fails: no subscriber

    // The second run has the same script without the early notify, and this client subscribes as
    // the script expects, so all notifications go out.
    SimProcess run;
    ASSERT_TRUE(run.start(Lines({"expect register within 5 s", "expect msg 12/0 within 3 s", "expect msg 9/21",
                                 "notify conference collected abcdefgh pieces 3", "notify call collected xyz pieces 2",
                                 "notify call single one flag 5", "notify conference single two flag 1",
                                 "notify conference reply 41", "notify conference reply 41 -3 bad",
                                 "workstation 31 operator 5 type WSService busy 1 name Ивана info room"})));
    TestClient s;
    ASSERT_TRUE(s.connect(run.port()));
    ASSERT_FALSE(Register(s).empty());
    // Both subscriptions give 41 as their session. The conference messages repeat it below, while
    // the call messages carry zero in that place.
    s.sendPayload(std::string{char(12), char(0)} + Le32(41));
    s.sendPayload(std::string{char(9), char(0x15)} + Le32(41));
    const std::string zero = Le32(0);
    // "abcdefgh" in 3 pieces is cut by rounding up, 8 / 3 to 3, which gives 3, 3 and 2 characters.
    // The byte before the text is 1 only on the last piece.
    EXPECT_EQ(s.receivePrefix("\x0C\x00"), std::string("\x0C\x00", 2) + Le32(41) + '\0' + "abc");
    EXPECT_EQ(s.receivePrefix("\x0C\x00"), std::string("\x0C\x00", 2) + Le32(41) + '\0' + "def");
    EXPECT_EQ(s.receivePrefix("\x0C\x00"), std::string("\x0C\x00", 2) + Le32(41) + '\1' + "gh");
    // The same rule cuts "xyz" in 2 pieces into "xy" and "z".
    EXPECT_EQ(s.receivePrefix("\x09\x15"), std::string("\x09\x15", 2) + zero + '\0' + "xy");
    EXPECT_EQ(s.receivePrefix("\x09\x15"), std::string("\x09\x15", 2) + zero + '\1' + "z");
    // The single call notification has the zero word before its flag; the conference one below has
    // the flag right after the two code bytes.
    EXPECT_EQ(s.receivePrefix("\x09\x16"), std::string("\x09\x16", 2) + zero + '\5' + "one");
    EXPECT_EQ(s.receivePrefix("\x0C\x01"), std::string("\x0C\x01\x01", 3) + "two");
    // Without a result the reply is just the session; with one, the number -3 and the text follow
    // it.
    EXPECT_EQ(s.receivePrefix("\x0C\x02"), std::string("\x0C\x02", 2) + Le32(41));
    EXPECT_EQ(s.receivePrefix("\x0C\x02"), std::string("\x0C\x02", 2) + Le32(41) + Le32(-3) + "bad");
    auto list = s.receivePrefix("\x8D");
    // One 128-byte record after the message code. Message offsets are one higher than record
    // offsets: 9, 35, 61 and 125 are 8, 34, 60 and 124 in the record.
    ASSERT_TRUE(list && list->size() == 129);
    EXPECT_EQ(At32(*list, 1), 31);
    EXPECT_EQ(At32(*list, 5), 5);
    // The texts are zero-terminated, and the explicit length makes the comparison include that
    // zero.
    EXPECT_EQ(list->substr(9, 10), std::string("WSService\0", 10));
    EXPECT_EQ(list->substr(35, 6), std::string("\xC8\xE2\xE0\xED\xE0\0", 6));  // "Ивана" in CP1251
    EXPECT_EQ(list->substr(61, 5), std::string("room\0", 5));
    EXPECT_EQ((*list)[125], 1);
    EXPECT_EQ(run.wait(), 0) << run.output();
}

TEST(CentralSimProcess, TwoServicesShareTheSwitchAndTalkThroughIt) {
    SimProcess sim;
    ASSERT_TRUE(sim.start(Lines({"service A ownid 7 number 3", "service B ownid 8 number 4", "channel 3 type=ПА",
                                 "workstation 31 operator 5 type WSService busy 1", "on A expect register within 5 s",
                                 "on B expect register within 5 s", "on B call 3 scenario 5",
                                 "on A expect msg 17", "on A expect owner 3 mode 5 within 5 s", "caller 3 dtmf 5",
                                 "on B expect no msg 17 within 300ms"})));
    TestClient a, b;
    ASSERT_TRUE(a.connect(sim.port()));
    // A registers before B connects, so the first link gets service A's numbers and the second
    // gets B's.
    const std::string replyA = Register(a);
    ASSERT_GE(replyA.size(), 2077u);
    EXPECT_EQ(At32(replyA, 2065), 3);
    EXPECT_EQ(At32(replyA, 2069), 7);
    ASSERT_TRUE(b.connect(sim.port()));
    const std::string replyB = Register(b);
    ASSERT_GE(replyB.size(), 2077u);
    EXPECT_EQ(At32(replyB, 2065), 4);
    EXPECT_EQ(At32(replyB, 2069), 8);

    // Both services see the list: one record per registered service, then the scripted one.
    auto list = b.receivePrefix("\x8D");
    ASSERT_TRUE(list);
    // Three records: 1 + 3 * 128 = 385 bytes. Record n starts at 1 + n * 128, with the two
    // services first and workstation 31 last.
    ASSERT_EQ(list->size(), 1u + 3 * 128);
    EXPECT_EQ(At32(*list, 1), 7);
    EXPECT_EQ(list->substr(1 + 8, 17), std::string("RORUDUZUVUdivozu\0", 17));
    EXPECT_EQ(At32(*list, 1 + 128), 8);
    EXPECT_EQ(At32(*list, 1 + 256), 31);
    EXPECT_EQ(list->substr(1 + 256 + 8, 10), std::string("WSService\0", 10));
    EXPECT_EQ((*list)[1 + 256 + 124], 1);
    auto listA = a.receivePrefix(std::string("\x8D", 1));
    ASSERT_TRUE(listA);
    // A's first list had only itself and the workstation; the second one has B too.
    if (listA->size() != list->size()) listA = a.receivePrefix(std::string("\x8D", 1));
    ASSERT_TRUE(listA);
    EXPECT_EQ(*listA, *list);

    auto call = b.receivePrefix("\x6E");
    ASSERT_TRUE(call);
    EXPECT_EQ(At32(*call, 1), 3);

    std::string take;
    // A takes the node although the call was offered to B: the offer does not reserve it.
    varn::WireWriter(take).u8(7).i32(3).u8(1).i32(7).i32(0).i32(0).i32(18).i32(-1).i32(-1).zeros(6);
    a.sendPayload(take);
    auto taken = a.receivePrefix("\x6B");
    ASSERT_TRUE(taken);
    EXPECT_EQ(At32(*taken, 6), 7);

    // A session message from A to B arrives at B naming A.
    a.sendPayload("\x11" + Le32(1) + Le32(1) + Le32(8) + "offer");
    auto routed = b.receivePrefix("\x11");
    ASSERT_TRUE(routed);
    EXPECT_EQ(*routed, "\x11" + Le32(1) + Le32(7) + "offer");

    // Mode 5 with B as the cause hands the node to B.
    std::string hand;
    // Written out because OwnerRequest() puts zero in the word after the owner, and here it has to
    // be 8, the service that receives the node.
    varn::WireWriter(hand).u8(7).i32(3).u8(5).i32(7).i32(8).i32(0).i32(18).i32(-1).i32(-1).zeros(6);
    a.sendPayload(hand);
    // One request gives two different reports: A sees mode 5 with no owner, -1, and B sees an
    // ordinary take, mode 1 with owner 8.
    auto released = a.receivePrefix("\x6B");
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)[5], 5);
    EXPECT_EQ(At32(*released, 6), -1);
    auto granted = b.receivePrefix("\x6B");
    ASSERT_TRUE(granted);
    EXPECT_EQ(At32(*granted, 1), 3);
    EXPECT_EQ((*granted)[5], 1);
    EXPECT_EQ(At32(*granted, 6), 8);
    // The caller's digits now reach the node's new owner.
    auto digit = b.receivePrefix("\x6D\x01");
    ASSERT_TRUE(digit);
    EXPECT_EQ(At32(*digit, 2), 3);
    // The run ends only after 300 ms without a message 17 from B, then exits with 0.
    EXPECT_EQ(sim.wait(), 0) << sim.output();
}
