// Calls handed over between two (and three) real service processes through one central-sim: the
// sample IVR on one service sends the caller to a scenario of another service, which greets the
// caller and takes the caller's digits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::testing::ChildProcess;

// Program takes the service binary, its transports and IVR.so from this tree, and Sim takes
// central-sim from its tools folder.
const fs::path kDist(VARN_DIST_DIR);

// A file that does not exist yet gives an empty string, so the waiting loops below can poll the
// record before the simulator has written it.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every hourly log of a program folder, concatenated.
std::string ProgramLog(const fs::path& folder) {
    std::string all;
    // The error_code forms keep a missing Logs folder from throwing: ec is set, the loop ends at
    // once and the result is empty.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder / "Logs", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The rfind with position 0 tests just the start of the name, so a log beginning with BLK
        // is left out while BLK further inside a name does no harm. Directory order is
        // unspecified, so look for the presence of text in the result, not for its order.
        if (it->is_regular_file() && name.find("_RoruduzuvUdivozu.log") != std::string::npos && name.rfind("BLK", 0) != 0)
            all += ReadText(it->path());
    }
    return all;
}

// A copy of the program folder with its settings: the sample IVR as scenario 1 and the tables given.
class Program {
public:
    // The folder name joins the given name and the process id, so programs alive together in one
    // test need different names: a second one with the same name would delete the folder of the
    // first.
    Program(const std::string& name, const std::string& settings) {
        folder_ = fs::path(VARN_TEST_BINARY_DIR) / (name + "." + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "Scenarios");
        for (const char* file : {"RoruduzuvUdivozu", "cl_varn_transport.so", "srv_VARN_TPKT_Transport.so"})
            fs::copy_file(kDist / file, folder_ / file);
        fs::copy_file(kDist / "Scenarios" / "IVR.so", folder_ / "Scenarios" / "IVR.so");
        // The stream is a temporary, closed at the end of this statement, so the settings are
        // complete on disk before Start can run.
        std::ofstream(folder_ / "RoruduzuvUdivozu.ini", std::ios::binary) << settings;
    }
    // The process is stopped before its folder goes, and the logs go with the folder, so Log has
    // to be read while the object lives. The error_code form keeps a failed removal from throwing
    // out of the destructor.
    ~Program() {
        Stop();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    bool Start() { return child_.Start({(folder_ / "RoruduzuvUdivozu").string(), "-d"}); }
    // The first call sends SIGINT and returns what Wait reports; later calls return 0 without
    // touching the process. The tests check the first result, and the destructor's call then does
    // nothing.
    int Stop() {
        if (stopped_) return 0;
        stopped_ = true;
        kill(child_.Pid(), SIGINT);
        return child_.Wait(30s);
    }
    std::string Log() const { return ProgramLog(folder_); }

private:
    fs::path folder_;
    ChildProcess child_;
    bool stopped_ = false;
};

// A loopback port nobody listens on now, for a program's configuration server.
uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to choose one, which getsockname then reads back. Every
    // failure ends in a returned 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// Each call picks a fresh configuration port, so programs of one test do not share one. The
// scenario text lands inside the [Scenario.1] section and must be plain key lines ending in a line
// break; tables comes last because it opens sections of its own.
std::string Settings(uint16_t simPort, const std::string& scenario, const std::string& tables) {
    return "[Common]\r\nLogLevel=255\r\nConfigIPPort=" + std::to_string(FreePort()) +
           "\r\n[Server]\r\nName=127.0.0.1:" + std::to_string(simPort) +
           "\r\n[Scenario.1]\r\nName=IVR.so|Greeting\r\nGreetingPhrase=1\r\nDigitTimeout=5000\r\n" + scenario +
           tables;
}

struct Sim {
    ChildProcess child;
    uint16_t port = 0;
    fs::path record;
    bool Start(const fs::path& script) {
        // The name depends on the process id alone, so tests run in one process use the same
        // record path one after another, and each removes the file at its end.
        record = fs::path(VARN_TEST_BINARY_DIR) / ("transfer-sim." + std::to_string(getpid()) + ".record");
        if (!child.Start({(kDist / "tools" / "central-sim").string(), "-p", "0", "--hex-limit", "0", "-r",
                          record.string(), "-s", script.string()}))
            return false;
        std::string line;
        // Port 0 lets the simulator choose, and its first output line tells the choice: "LISTENING
        // 40123" has a ten-character prefix, so substr(10) leaves 40123. Settings needs this port,
        // so Start must succeed before a Program is built.
        if (!child.ReadLine(line, 10s) || line.rfind("LISTENING ", 0) != 0) return false;
        port = static_cast<uint16_t>(std::stoi(line.substr(10)));
        return true;
    }
};

}  // namespace

// The lines of the record that show a session message, as they were recorded.
std::vector<std::string> SessionMessages(const std::string& record) {
    std::vector<std::string> out;
    std::istringstream in(record);
    for (std::string line; std::getline(in, line);)
        if (line.find("session message kind=") != std::string::npos) out.push_back(line);
    return out;
}

// Text as the record shows bytes: upper-case hexadecimal pairs separated by blanks.
std::string HexOf(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a signed byte of 0x80 or more would give a negative index after
    // the shift. "ID" becomes "49 44".
    for (unsigned char c : text) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Two calls may be satisfied by two different lines. A check that needs both parts in the same
// line has to loop over the lines itself.
bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Key 2 on A starts the exchange: A offers the call to service 8 (kind 1), B accepts (kind 3), A
// sends the call data (kind 4), B answers with kind 5, ownership moves, and A closes with its own
// kind 5. B then greets the caller and takes key 1. The script checks the order while the call
// runs; the checks after it look at the record and at both logs.
TEST(IvrTransfer, ACallGoesToAScenarioOfAnotherService) {
    const fs::path script = fs::path(VARN_TEST_BINARY_DIR) / ("transfer." + std::to_string(getpid()) + ".sim");
    std::ofstream(script) << R"(service A ownid 7 number 3
service B ownid 8 number 4
set fragment 50ms
channel 1 type=ПА dir=двунапр name="Тел 1"
on A expect register within 30 s
on A expect msg 11 within 10 s
on B expect register within 30 s
on B expect msg 11 within 10 s
on A call 1 scenario 1 route Main aon 0
on A expect take 1 within 5 s
caller 1 aon 5551234
on A expect cmConnectVoice 1 within 5 s
caller 1 dtmf 2
on A expect prefix 11 01000000 01000000 08000000 within 10 s
on B expect prefix 11 03000000 01000000 07000000 within 5 s
on A expect prefix 11 04000000 01000000 08000000 within 5 s
on B expect prefix 11 05000000 01000000 07000000 within 5 s
on A expect owner 1 mode 5 within 5 s
on A expect prefix 11 05000000 01000000 08000000 within 5 s
on B expect cmConnectVoice 1 within 5 s
caller 1 dtmf 1
on B expect cmConnectVoice 1 within 10 s
on B expect free 1 within 10 s
)";
    Sim sim;
    ASSERT_TRUE(sim.Start(script));
    // "8:1" is service 8, scenario 1, as A's log line checked below spells out. B's table names 7,
    // the ownid the script gives A.
    Program a("transfer-A", Settings(sim.port, "Option2Transfer=8:1\r\n", ""));
    Program b("transfer-B", Settings(sim.port, "Option1Phrase=2\r\n", "[ExtRedirectsIn]\r\n0=7|1|\r\n"));
    ASSERT_TRUE(a.Start());
    std::string line;
    // B connects second, so that it serves the second declared service.
    for (int i = 0; i < 200 && ReadText(sim.record).find("[A] registration") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    // The wait above ends after 200 rounds of 50 ms, about 10 s, even without a registration; B is
    // started then too, and the script's own limits decide the outcome.
    ASSERT_TRUE(b.Start());
    // The simulator leaves when its script is over, so the programs are stopped after it; stopping
    // them sooner would break the call under test.
    const int simExit = sim.child.Wait(60s);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
    const std::string record = ReadText(sim.record);
    EXPECT_EQ(simExit, 0) << record;
    const std::vector<std::string> messages = SessionMessages(record);
    // Offer, accept, call data, hand over, end: each with its bytes in the record.
    EXPECT_TRUE(Has(messages, "<- [A] session message kind=1 to=8")) << record;
    // "<-" marks a message a service sent and "->" one delivered to it. The offer is checked on
    // both sides: A's line names the target 8, B's line the sender 7.
    EXPECT_TRUE(Has(messages, "-> [B] session message kind=1 from=7"));
    EXPECT_TRUE(Has(messages, "<- [B] session message kind=3 to=7"));
    EXPECT_TRUE(Has(messages, "<- [A] session message kind=4 to=8"));
    EXPECT_TRUE(Has(messages, "<- [B] session message kind=5 to=7"));
    EXPECT_TRUE(Has(messages, "<- [A] session message kind=5 to=8"));
    // After the byte 11 come little-endian 32-bit words: 03 00 00 00 is kind 3, and the third
    // word, 7, is the service it goes to. This is B's acceptance.
    EXPECT_TRUE(Has(messages, "| 11 03 00 00 00 01 00 00 00 07 00 00 00 08 00 00 00"));
    EXPECT_NE(record.find("node 1 handed over from A to B"), std::string::npos);
    // The offer's text names the scenario asked for, as a service that reads it from there needs.
    bool named = false;
    // Both parts must stand in one line, which two Has calls would not prove. The comma in the
    // searched text keeps a scenario such as 10 from matching.
    for (const std::string& m : messages)
        named = named || (m.find("<- [A] session message kind=1 to=8") != std::string::npos &&
                          m.find(HexOf("ScenarioID=1,")) != std::string::npos);
    EXPECT_TRUE(named) << record;

    const std::string logA = a.Log(), logB = b.Log();
    EXPECT_NE(logA.find("SYSTEM: onDoRedirect (External) -> [INFO : to 8 Service]"), std::string::npos) << logA;
    // The number in brackets is the character code of the digit: '2' is 50.
    EXPECT_NE(logA.find("digit '2' (50): transfer to service 8, scenario 1"), std::string::npos) << logA;
    EXPECT_NE(logA.find(": call handed over"), std::string::npos) << logA;
    // The number in B's log is the one from the script's caller line, not the 0 of its call line.
    EXPECT_NE(logB.find("taken over from another service (AON \"5551234\")"), std::string::npos) << logB;
    EXPECT_NE(logB.find("digit '1' (49)"), std::string::npos) << logB;
    std::error_code ec;
    fs::remove(script, ec);
    fs::remove(sim.record, ec);
}

// A offers one call to the target -4, and both B and C accept. A may hand it to either, so the
// test does not fix the winner; it requires that one service gets the call data and the other the
// cancel.
TEST(IvrTransfer, AnOfferToEveryAutomationServiceHasOneWinner) {
    const fs::path script = fs::path(VARN_TEST_BINARY_DIR) / ("transfer4." + std::to_string(getpid()) + ".sim");
    // The script fixes the order on A's side: two offers, then call data (kind 4), then the cancel
    // (kind 2), then kind 5.
    std::ofstream(script) << R"(service A ownid 7 number 3
service B ownid 8 number 4
service C ownid 9 number 5
set fragment 50ms
channel 1 type=ПА dir=двунапр name="Тел 1"
on A expect register within 30 s
on B expect register within 30 s
on C expect register within 30 s
on C expect msg 11 within 10 s
on A call 1 scenario 1 route Main aon 0
on A expect take 1 within 5 s
on A expect cmConnectVoice 1 within 5 s
caller 1 dtmf 2
on A expect prefix 11 01000000 01000000 within 10 s
on A expect anyorder prefix 11 01000000 01000000 within 5 s
on A expect prefix 11 04000000 within 5 s
on A expect prefix 11 02000000 within 5 s
on A expect prefix 11 05000000 within 10 s
wait 500ms
)";
    Sim sim;
    ASSERT_TRUE(sim.Start(script));
    const std::string in = "[ExtRedirectsIn]\r\n0=-4|1|\r\n";
    Program a("offer4-A", Settings(sim.port, "Option2Transfer=-4:1\r\n", ""));
    Program b("offer4-B", Settings(sim.port, "", in));
    Program c("offer4-C", Settings(sim.port, "", in));
    // Polls for about 10 s and reports failure, which the ASSERT turns into the end of the test.
    // Services are matched to the script in the order they connect, so each must be registered
    // before the next starts; C is last and needs no such wait.
    auto registered = [&](const char* name) {
        for (int i = 0; i < 200; ++i) {
            if (ReadText(sim.record).find(std::string("[") + name + "] registration") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(registered("A"));
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(registered("B"));
    ASSERT_TRUE(c.Start());
    const int simExit = sim.child.Wait(60s);
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);
    EXPECT_EQ(c.Stop(), 0);
    const std::string record = ReadText(sim.record);
    EXPECT_EQ(simExit, 0) << record;
    const std::vector<std::string> m = SessionMessages(record);
    EXPECT_TRUE(Has(m, "-> [B] session message kind=1 from=7")) << record;
    EXPECT_TRUE(Has(m, "-> [C] session message kind=1 from=7"));
    EXPECT_TRUE(Has(m, "<- [B] session message kind=3 to=7"));
    EXPECT_TRUE(Has(m, "<- [C] session message kind=3 to=7"));
    // One of them gets the call data, the other the cancel.
    const bool bWins = Has(m, "-> [B] session message kind=4 from=7");
    const bool cWins = Has(m, "-> [C] session message kind=4 from=7");
    // Two winners and no winner both give equal values, so this one comparison rejects either
    // case.
    EXPECT_NE(bWins, cWins) << record;
    EXPECT_TRUE(Has(m, bWins ? "-> [C] session message kind=2 from=7" : "-> [B] session message kind=2 from=7"));
    // The winner must not be cancelled as well: if B got kind 4, C has a kind 2 line and B has
    // none.
    EXPECT_FALSE(Has(m, bWins ? "-> [B] session message kind=2" : "-> [C] session message kind=2"));
    std::error_code ec;
    fs::remove(script, ec);
    fs::remove(sim.record, ec);
}

// One program plays both parts here. "Option3Transfer=2" has no service before a colon, unlike
// "8:1", and the log shows a transfer to its own scenario 2.
TEST(IvrTransfer, AKeySendsTheCallerToAnotherScenarioOfTheSameService) {
    const fs::path script = fs::path(VARN_TEST_BINARY_DIR) / ("internal." + std::to_string(getpid()) + ".sim");
    // The middle byte of the voice data follows the phrase: 010100 is greeting 1 of scenario 1 and
    // 010700 is greeting 7 of scenario 2. The second one therefore shows that the new scenario is
    // speaking on the same channel.
    std::ofstream(script) << R"(set fragment 50ms
channel 1 type=ПА dir=двунапр name="Тел 1"
expect register within 30 s
expect msg 11 within 10 s
call 1 scenario 1 route Main aon 0
expect take 1 within 5 s
expect cmConnectVoice 1 data 010100 within 5 s
caller 1 dtmf 3
expect cmConnectVoice 1 data 010700 within 10 s
wait 300ms
caller 1 dtmf 1
expect cmConnectVoice 1 data 010200 within 10 s
expect free 1 within 10 s
)";
    Sim sim;
    ASSERT_TRUE(sim.Start(script));
    // Scenario 1 sends key 3 to scenario 2, whose greeting is phrase 7; "IntRedirects" allows it.
    Program p("internal", Settings(sim.port, "Option3Transfer=2\r\n",
                                   "[Scenario.2]\r\nName=IVR.so|Greeting\r\nGreetingPhrase=7\r\nDigitTimeout=5000\r\n"
                                   "[IntRedirects]\r\n0=1|2\r\n"));
    ASSERT_TRUE(p.Start());
    const int simExit = sim.child.Wait(60s);
    EXPECT_EQ(p.Stop(), 0);
    const std::string record = ReadText(sim.record);
    EXPECT_EQ(simExit, 0) << record;
    const std::string log = p.Log();
    // Both halves of the handover, giving away and taking over, are looked for in the same log,
    // since one process wrote them.
    EXPECT_NE(log.find("SYSTEM: onDoRedirect (Internal) -> [STARTED]"), std::string::npos) << log;
    EXPECT_NE(log.find("digit '3' (51): transfer to scenario 2"), std::string::npos) << log;
    EXPECT_NE(log.find("taken over from session"), std::string::npos) << log;
    EXPECT_NE(log.find(": call handed over"), std::string::npos) << log;
    std::error_code ec;
    fs::remove(script, ec);
    fs::remove(sim.record, ec);
}
