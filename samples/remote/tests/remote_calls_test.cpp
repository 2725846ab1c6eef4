// Calls through Remote.so with real processes: the program, central-sim as the central server,
// and application servers in Python (the example IVR, and one that misbehaves on purpose).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/child_process.h"
#include "platform/tests/ephemeral_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varn::testing::ChildProcess;

const fs::path kDist(VARN_DIST_DIR);
const fs::path kSource(VARN_SOURCE_DIR);

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path Scratch(const std::string& name) {
    return fs::path(VARN_TEST_BINARY_DIR) / (name + "." + std::to_string(getpid()));
}

// A tool that prints "LISTENING <port>" first: the simulator, an application server.
struct Listener {
    ChildProcess child;
    uint16_t port = 0;
    bool Start(std::vector<std::string> args) {
        if (!child.Start(std::move(args))) return false;
        std::string line;
        if (!child.ReadLine(line, 20s) || line.rfind("LISTENING ", 0) != 0) return false;
        if (line.find_first_not_of("0123456789", 10) == std::string::npos) port = static_cast<uint16_t>(std::stoi(line.substr(10)));
        return true;
    }
};

bool StartApp(Listener& app, const std::string& script, const std::string& mode = {}, const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> args{VARN_PYTHON3, script};
    if (mode.empty()) args.insert(args.end(), {"--listen", listen});
    else args.push_back(mode);
    return app.Start(args);
}

const std::string kIvrApp = (kSource / "examples" / "remote" / "ivr.py").string();
const std::string kRogueApp = (kSource / "samples" / "remote" / "tests" / "rogue_app.py").string();

// The demo's flow without the tariff library's start requests (this program folder has none).
std::string DemoScript() {
    std::istringstream in(ReadText(kSource / "tools" / "central-sim" / "examples" / "ivr-demo.sim"));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("expect msg 9/") == std::string::npos && line.find("expect msg 3 ") == std::string::npos &&
            line.find("expect msg 13/0") == std::string::npos)
            out += line + "\n";
    return out;
}

const char kHeader[] = R"(set ownid 7
set service 3
set version 2.15.101
set fragment 400ms
channel 1 type=ПА dir=двунапр name="Тел 1"
channel 2 type=ПА dir=двунапр name="Тел 2"
expect register within 30 s
expect msg 11 within 10 s
)";

// One run: central-sim with a script, the program with the scenarios given, until the script ends.
class CallRun {
public:
    explicit CallRun(const std::string& name) : folder_(Scratch(name)) {
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "program" / "Scenarios");
        for (const char* file : {"RoruduzuvUdivozu", "cl_varn_transport.so", "srv_VARN_TPKT_Transport.so"})
            fs::copy_file(kDist / file, folder_ / "program" / file);
        for (const char* file : {"IVR.so", "Remote.so"})
            fs::copy_file(kDist / "Scenarios" / file, folder_ / "program" / "Scenarios" / file);
    }
    ~CallRun() {
        if (program_.Pid() > 0) {
            kill(program_.Pid(), SIGINT);
            program_.Wait(30s);
        }
        std::error_code ec;
        if (!::testing::Test::HasFailure()) fs::remove_all(folder_, ec);
    }
    // Starts both; `scenarios` are the program's Scenario.N sections.
    bool Start(const std::string& script, const std::string& scenarios) {
        std::ofstream(folder_ / "script.sim") << script;
        if (!sim_.Start({(kDist / "tools" / "central-sim").string(), "-p", "0", "--hex-limit", "0", "-r",
                         (folder_ / "sim.record").string(), "-s", (folder_ / "script.sim").string()}))
            return false;
        std::ofstream(folder_ / "program" / "RoruduzuvUdivozu.ini", std::ios::binary)
            << "[Common]\r\nLogLevel=255\r\nConfigIPPort=" << varn::testing::EphemeralPort() << "\r\n[Server]\r\nName=127.0.0.1:" << sim_.port
            << "\r\n" << scenarios;
        return program_.Start({(folder_ / "program" / "RoruduzuvUdivozu").string(), "-d"});
    }
    // Waits for the script's end: its exit code (0 when every expectation held).
    int Finish() {
        const int rc = sim_.child.Wait(120s);
        kill(program_.Pid(), SIGINT);
        program_.Wait(30s);
        return rc;
    }
    std::string Record() const { return ReadText(folder_ / "sim.record"); }
    // Bounded poll for a text in the simulator's record.
    bool WaitRecord(const std::string& text) const {
        for (int i = 0; i < 600; ++i) {
            if (Record().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string Log() const {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder_ / "program" / "Logs", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (it->is_regular_file() && name.find("_RoruduzuvUdivozu.log") != std::string::npos && name.rfind("BLK", 0) != 0)
                all += ReadText(it->path());
        }
        return all;
    }
    // What the service sent the switch, in order, without times (and without the registration's clock).
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        std::istringstream in(Record());
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(" <- ");
            if (at == std::string::npos || line.find("registration") != std::string::npos) continue;
            out.push_back(line.substr(at + 4));
        }
        return out;
    }

private:
    fs::path folder_;
    Listener sim_;
    ChildProcess program_;
};

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string RemoteScenario(int n, const std::string& app, const std::string& extra = {}) {
    return "[Scenario." + std::to_string(n) + "]\r\nName=Remote.so|Remote\r\nApp=" + app +
           "\r\nGreetingPhrase=1,1,1\r\nOption1Phrase=2\r\nInvalidPhrase=3\r\nTimeoutPhrase=4\r\nDigitTimeout=3000\r\n" + extra;
}

// What rogue_app.py printed up to its DONE; false when it never got there.
bool LinesUntilDone(Listener& app, std::vector<std::string>& lines) {
    std::string line;
    while (app.child.ReadLine(line, 5s)) {
        if (line == "DONE") return true;
        lines.push_back(line);
    }
    return false;
}

// One call to scenario 1: taken, then `middle` (lines of the script), the line command that
// starts with `played` (hex) within `within`, freed.
std::string OneCall(const std::string& played, const std::string& within = "10 s", const std::string& middle = {}) {
    return std::string(kHeader) + "call 1 scenario 1 route Main\nexpect take 1 within 5 s\n" + middle + "expect prefix " +
           played + " within " + within + "\nexpect free 1 within 10 s\nwait 300ms\n";
}

class RemoteCalls : public ::testing::Test {
protected:
    // rogue_app.py in `mode` behind scenario 1 (fallback phrase 9), and one call (OneCall) to it.
    void CallTheRogue(const std::string& mode, const std::string& played, const std::string& within = "10 s") {
        ASSERT_TRUE(StartApp(rogue, kRogueApp, mode));
        call.emplace("remote-" + mode);
        ASSERT_TRUE(call->Start(OneCall(played, within), RemoteScenario(1, Loopback(rogue.port), "FallbackPhrase=9\r\n")));
        ASSERT_EQ(call->Finish(), 0) << call->Record() << call->Log();
    }

    Listener rogue;
    std::optional<CallRun> call;  // ends before the application
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(RemoteCalls, TheDemoCallsGiveTheSameSwitchCommandsAsTheInProcessIvr) {
    std::vector<std::string> commands[2];
    {
        CallRun run("remote-demo-ivr");
        ASSERT_TRUE(run.Start(DemoScript(),
                              "[Scenario.1]\r\nName=IVR.so|Greeting\r\nGreetingPhrase=1,1,1\r\nOption1Phrase=2\r\n"
                              "InvalidPhrase=3\r\nTimeoutPhrase=4\r\nDigitTimeout=3000\r\nTariffDriver=-1\r\n"));
        ASSERT_EQ(run.Finish(), 0) << run.Record();
        commands[0] = run.Commands();
    }
    {
        Listener app;
        ASSERT_TRUE(StartApp(app, kIvrApp));
        CallRun run("remote-demo-remote");
        ASSERT_TRUE(run.Start(DemoScript(), RemoteScenario(1, Loopback(app.port))));
        ASSERT_EQ(run.Finish(), 0) << run.Record() << run.Log();
        commands[1] = run.Commands();
        EXPECT_EQ(Count(run.Log(), "AutoSessionDestroy()->OK"), 3u);
    }
    EXPECT_GE(commands[0].size(), 15u);  // three calls, each taken, answered, played to and freed
    EXPECT_EQ(commands[0], commands[1]);
}

TEST_F(RemoteCalls, AnApplicationKilledMidCallGetsTheFallbackAndTheOtherCallCompletes) {
    Listener doomed, other;
    ASSERT_TRUE(StartApp(doomed, kIvrApp));
    ASSERT_TRUE(StartApp(other, kIvrApp));
    CallRun run("remote-killed");
    const std::string script = std::string(kHeader) + R"(call 1 scenario 1 route Main
expect take 1 within 5 s
expect cmConnectVoice 1 within 5 s
call 2 scenario 2 route Main
expect take 2 within 5 s
expect cmConnectVoice 2 within 5 s
note kill the first application now
expect prefix 08 16 01 00 00 00 01 09 00 within 10 s
expect free 1 within 10 s
caller 2 dtmf 1
expect anyorder prefix 08 16 02 00 00 00 01 02 00 within 10 s
expect anyorder free 2 within 10 s
wait 500ms
)";
    ASSERT_TRUE(run.Start(script, RemoteScenario(1, Loopback(doomed.port), "FallbackPhrase=9\r\n") +
                                      RemoteScenario(2, Loopback(other.port), "FallbackPhrase=9\r\nDigitTimeout=20000\r\n")));
    ASSERT_TRUE(run.WaitRecord("note: kill the first application now")) << run.Record();
    kill(doomed.child.Pid(), SIGKILL);
    ASSERT_EQ(run.Finish(), 0) << run.Record() << run.Log();
    const std::string log = run.Log();
    EXPECT_EQ(Count(log, "Remote Ses=1: connection to the application lost"), 1u) << log;
    EXPECT_EQ(Count(log, "Remote Ses=1:"), 1u) << log;
    EXPECT_EQ(Count(log, "Remote Ses=2:"), 0u) << log;
    EXPECT_EQ(Count(log, "AutoSessionDestroy()->OK"), 2u) << log;
}

// Each fault: the caller hears the fallback phrase, the channel is freed, the session ends with
// one log line that names the reason.
TEST_F(RemoteCalls, FaultsOfTheApplicationEndTheCallCleanly) {
    struct Case {
        const char* name;
        const char* mode;  // rogue_app.py's mode; null: nobody listens
        const char* reason;
    };
    const Case cases[] = {
        {"not running", nullptr, "not reachable"},
        {"oversized line", "oversized", "a line of more than 65536 bytes from the application"},
        {"never answers", "silent", "no command from the application within 1500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener app;
        uint16_t port = varn::testing::EphemeralPort();
        if (c.mode) {
            ASSERT_TRUE(StartApp(app, kRogueApp, c.mode));
            port = app.port;
        }
        CallRun run(std::string("remote-fault-") + (c.mode ? c.mode : "none"));
        ASSERT_TRUE(run.Start(OneCall("08 16 01 00 00 00 01 09 00", "15 s"),
                              RemoteScenario(1, Loopback(port), "FallbackPhrase=9\r\nCommandTimeout=1500\r\n")));
        ASSERT_EQ(run.Finish(), 0) << run.Record() << run.Log();
        const std::string log = run.Log();
        EXPECT_EQ(Count(log, "Remote Ses=1:"), 1u) << log;
        EXPECT_EQ(Count(log, c.reason), 1u) << log;
        EXPECT_EQ(Count(log, "[Ses=1] AutoSessionDestroy()->OK"), 1u) << log;
    }
}

TEST_F(RemoteCalls, BadLinesGetErrorRepliesAndTheCallGoesOn) {
    ASSERT_NO_FATAL_FAILURE(CallTheRogue("garbage", "08 16 01 00 00 00 01 07 00"));
    std::vector<std::string> replies;
    ASSERT_TRUE(LinesUntilDone(rogue, replies));
    const char* expected[] = {
        R"("id":null,"result":1,"error":{"name":"BAD_LINE")",
        R"("id":null,"result":1,"error":{"name":"BAD_LINE")",
        R"("id":5,"result":1,"error":{"name":"BAD_COMMAND")",
        R"("id":6,"result":1,"error":{"name":"BAD_COMMAND")",
        R"("id":7,"result":1,"error":{"name":"BAD_FIELD")",
        R"("id":null,"result":1,"error":{"name":"BAD_LINE")",
        R"("id":10,"result":0,"error":{"name":"OK","number":0})",
        R"("id":11,"result":0,"error":{"name":"OK","number":0})",
        R"("id":12,"result":0,"error":{"name":"OK","number":0})",
    };
    ASSERT_EQ(replies.size(), std::size(expected));
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_NE(replies[i].find(expected[i]), std::string::npos) << replies[i];
    EXPECT_EQ(Count(call->Log(), "Remote Ses=1:"), 0u);
    EXPECT_EQ(Count(call->Record(), "01 09 00"), 0u);  // no fallback
}

TEST_F(RemoteCalls, AnApplicationOnAUnixSocketTakesTheCall) {
    CallRun run("remote-unix");
    const fs::path socket = Scratch("remote-unix") / "app.sock";
    Listener app;
    ASSERT_TRUE(StartApp(app, kIvrApp, {}, "unix:" + socket.string()));
    const std::string script = OneCall("08 16 01 00 00 00 01 02 00", "10 s", "expect cmConnectVoice 1 within 5 s\ncaller 1 dtmf 1\n");
    ASSERT_TRUE(run.Start(script, RemoteScenario(1, "unix:" + socket.string(), "FallbackPhrase=9\r\n")));
    ASSERT_EQ(run.Finish(), 0) << run.Record() << run.Log();
    EXPECT_EQ(Count(run.Log(), "Remote Ses=1:"), 0u) << run.Log();
    EXPECT_EQ(Count(run.Log(), "[Ses=1] AutoSessionDestroy()->OK"), 1u);
}

TEST_F(RemoteCalls, AnApplicationThatLeavesRightAfterItsHangupIsNoFault) {
    ASSERT_NO_FATAL_FAILURE(CallTheRogue("quitter", "08 16 01 00 00 00 01 07 00"));
    EXPECT_EQ(Count(call->Log(), "Remote Ses=1:"), 0u) << call->Log();
    EXPECT_EQ(Count(call->Record(), "01 09 00"), 0u);  // no fallback
    EXPECT_EQ(Count(call->Log(), "[Ses=1] AutoSessionDestroy()->OK"), 1u);
}

// Records from outside are never trusted: a buffer address is replaced by the library's own, the
// length is that of the bytes sent, a node request never waits on an I/O thread.
TEST_F(RemoteCalls, RawSystemCallsReachTheEngineSafely) {
    ASSERT_NO_FATAL_FAILURE(CallTheRogue("syscalls", "08 16 01 00 00 00 01 07 00", "15 s"));
    std::vector<std::string> lines;
    ASSERT_TRUE(LinesUntilDone(rogue, lines));
    ASSERT_GE(lines.size(), 5u);
    // The own-identifier parameter, read into our buffer; the address sent back is not ours.
    EXPECT_NE(lines[0].find(R"("id":1,"result":0,"error":{"name":"OK","number":0},"value":7,"hex":"140000001d000000000000000000000004000000")"),
              std::string::npos) << lines[0];
    // The timer record with its length set to the 13 bytes sent and its identifier written back.
    EXPECT_NE(lines[1].find(R"("id":2,"result":0,)"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(R"("hex":"0d0000000064000000)"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find(R"("hex":"0d0000000064000000ffffffff")"), std::string::npos) << lines[1];
    // The node request went out without waiting (result 2 sent, or 1 when refused), never 15 s.
    EXPECT_NE(lines[2].find(R"("id":3,"result":)"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(R"("id":4,"result":1,"error":{"name":"BAD_FIELD")"), std::string::npos) << lines[3];
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("EVENT {\"event\":\"timer\"", 0) == 0; }));
    EXPECT_EQ(Count(call->Log(), "Remote Ses=1:"), 0u) << call->Log();
}
