// The load tool against the reflector, both as real processes over loopback: a clean flow
// completes every call with latencies reported, a reflector that departs from the flow fails them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "../latency_histogram.h"
#include "platform/tests/child_process.h"

namespace {

using namespace std::chrono_literals;

using varn::testing::ChildProcess;

using Fields = std::map<std::string, std::string>;

// The key=value fields of a line after its first word.
Fields FieldsOf(const std::string& line) {
    Fields f;
    std::istringstream in(line.substr(std::min(line.find(' '), line.size())));
    std::string field;
    while (in >> field) {
        size_t eq = field.find('=');
        if (eq != std::string::npos) f[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return f;
}

double Num(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() ? -1 : std::atof(it->second.c_str());
}

struct LoadRun {
    int exitCode = -1;
    Fields result;            // the fields of the RESULT line
    std::vector<Fields> slow;  // the SLOW lines, in order
    double num(const std::string& key) const { return Num(result, key); }
};

// load-gen with the given arguments, then the reflector against it; the reflector's pid is handed
// to load-gen through a file so that its CPU time and memory are reported too. With `running`,
// load-gen prints its per-second lines, and `running` is called with the reflector at the first.
LoadRun LoadAgainstReflector(std::vector<std::string> loadArgs, const std::string& fault,
                             const std::function<void(ChildProcess&)>& running = {}) {
    LoadRun run;
    std::string tools = std::string(VARN_DIST_DIR) + "/tools/";
    std::string pidFile = std::string(VARN_TEST_BINARY_DIR) + "/reflector-" + fault + "." + std::to_string(getpid()) + ".pid";
    std::remove(pidFile.c_str());
    std::vector<std::string> args{tools + "load-gen", "-p", "0", "--ready-timeout", "10000", "--pid-file", pidFile};
    if (!running) args.push_back("-q");
    args.insert(args.end(), loadArgs.begin(), loadArgs.end());
    ChildProcess load;
    if (!load.Start(args)) return run;
    std::string line;
    if (!load.ReadLine(line, 10s) || line.rfind("LISTENING ", 0) != 0) return run;
    ChildProcess reflector;
    if (!reflector.Start({tools + "load-reflector", "-s", "127.0.0.1:" + line.substr(10), "--fault", fault,
                          "--max-seconds", "60"}))
        return run;
    {
        FILE* f = std::fopen((pidFile + ".tmp").c_str(), "w");
        std::fprintf(f, "%d\n", int(reflector.Pid()));
        std::fclose(f);
        std::rename((pidFile + ".tmp").c_str(), pidFile.c_str());
    }
    bool seenSecond = false;
    while (load.ReadLine(line, 60s)) {
        if (line.rfind("RESULT ", 0) == 0) break;
        if (line.rfind("SLOW ", 0) == 0) run.slow.push_back(FieldsOf(line));
        if (running && !seenSecond && line.find(" s: offered ") != std::string::npos) {
            seenSecond = true;
            running(reflector);
        }
    }
    run.exitCode = load.Wait(10s);
    if (line.rfind("RESULT ", 0) == 0) run.result = FieldsOf(line);
    reflector.Wait(10s);
    std::remove(pidFile.c_str());
    return run;
}

TEST(LoadGen, EveryCallCompletesAgainstTheReflector) {
    // Offered at a rate, and kept up at a number of calls at once.
    const std::vector<std::vector<std::string>> modes{
        {"-n", "100", "--calls", "120", "-r", "300", "-d", "10", "--fragment", "5"},
        {"-n", "32", "--calls", "150", "-c", "12", "-d", "10", "--fragment", "5"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode[5]);
        LoadRun r = LoadAgainstReflector(mode, "none");
        ASSERT_FALSE(r.result.empty());
        EXPECT_EQ(r.exitCode, 0);
        double calls = std::atof(mode[3].c_str());
        EXPECT_EQ(r.num("offered"), calls);
        EXPECT_EQ(r.num("completed"), calls);
        EXPECT_EQ(r.num("failed"), 0);
        EXPECT_EQ(r.num("violations"), 0);
        EXPECT_EQ(r.num("stray"), 0);
        // Seven answers per call: take, status query, hold, greeting, confirmation, release, free.
        EXPECT_EQ(r.num("latency_samples"), 7 * calls);
        EXPECT_GT(r.num("p50_us"), 0);
        EXPECT_GE(r.num("p99_us"), r.num("p50_us"));
        EXPECT_GE(r.num("max_us"), r.num("p99_us"));
        EXPECT_GT(r.num("peak_rss_kb"), 0) << "the reflector's memory is reported";
        EXPECT_EQ(r.result.count("service_stats"), 0u);
    }
}

// A stall of the peer while calls are up: the slowest samples name it, one per read, slowest first,
// and say where their time went: the parts add up to the latency, and the stall is in the reply.
TEST(LoadGen, TheSlowestSamplesSayWhenAndWhereTheirTimeWent) {
    constexpr auto kStall = 300ms;
    auto stall = [&](ChildProcess& reflector) {
        kill(reflector.Pid(), SIGSTOP);
        std::this_thread::sleep_for(kStall);  // the disturbance itself, not a wait for an event
        kill(reflector.Pid(), SIGCONT);
    };
    LoadRun r = LoadAgainstReflector({"-n", "200", "-r", "200", "-d", "3", "--fragment", "20", "--slowest", "4"},
                                     "none", stall);
    ASSERT_FALSE(r.result.empty());
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.slow.size(), 4u);
    EXPECT_EQ(Num(r.slow[0], "latency_us"), r.num("max_us"));
    // (a message sent a moment after the stop began waits a little less than the stall)
    EXPECT_GE(Num(r.slow[0], "latency_us"), 0.9 * 300000);
    EXPECT_GE(Num(r.slow[0], "reply_us"), 0.9 * 300000) << "the stall was the peer's";
    EXPECT_LE(Num(r.slow[0], "busy_us"), 0.1 * 300000) << "not load-gen's";
    EXPECT_LE(Num(r.slow[0], "waited_us"), 0.1 * 300000) << "the answer did not wait for load-gen";
    // The peer's latency leaves out load-gen's own delays, never the peer's.
    EXPECT_GE(r.num("peer_max_us"), 0.9 * 300000);
    EXPECT_LE(r.num("peer_max_us"), r.num("max_us"));
    EXPECT_GT(r.num("peer_p50_us"), 0);
    EXPECT_LE(r.num("peer_p50_us"), r.num("p50_us"));
    EXPECT_GE(Num(r.slow[0], "at_ms"), 1000);
    EXPECT_LE(Num(r.slow[0], "at_ms"), 3000);
    const std::set<std::string> sent{"offer", "owner-report", "msOnline", "msCall", "msVoiceOperation", "msNumber",
                                     "msOffline", "msFree", "msAnswer"};
    const std::set<std::string> answers{"take", "free", "cmGetNodeStatus", "cmSeizure", "cmHold",
                                        "cmConnectVoice", "cmDisconnect"};
    for (size_t i = 0; i < r.slow.size(); ++i) {
        const Fields& s = r.slow[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(Num(s, "rank"), double(i + 1));
        if (i > 0) {
            EXPECT_LE(Num(s, "latency_us"), Num(r.slow[i - 1], "latency_us"));
        }
        EXPECT_TRUE(sent.count(s.at("sent"))) << s.at("sent");
        EXPECT_TRUE(answers.count(s.at("answer"))) << s.at("answer");
        EXPECT_GE(Num(s, "node"), 0);
        EXPECT_LT(Num(s, "node"), 200);
        double parts = 0;
        for (const char* part : {"queued_us", "reply_us", "waited_us", "handle_us"}) {
            EXPECT_GE(Num(s, part), 0) << part;
            parts += Num(s, part);
        }
        EXPECT_NEAR(parts, Num(s, "latency_us"), 1.0);
        EXPECT_GT(Num(s, "mono_ms"), 0);
    }
    // Off unless asked for.
    LoadRun plain = LoadAgainstReflector({"-n", "8", "--calls", "8", "-r", "100", "-d", "5", "--fragment", "5"}, "none");
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_TRUE(plain.slow.empty());
}

TEST(LoadGen, AReflectorThatDepartsFromTheFlowFailsItsCalls) {
    // Released too early, no phrase of the key, the greeting's phrase again in its place, the
    // greeting before the line was answered, the free request before the offline event (the
    // switch reacts a little later, so that the free overtakes it).
    for (const char* fault : {"early-release", "no-confirmation", "wrong-phrase", "greeting-first", "free-first"}) {
        SCOPED_TRACE(fault);
        LoadRun r = LoadAgainstReflector({"-n", "8", "--calls", "8", "-r", "100", "-d", "5", "--fragment", "5",
                                      "--reaction", "5", "--call-timeout", "2000"},
                                     fault);
        ASSERT_FALSE(r.result.empty());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.num("offered"), 8);
        EXPECT_EQ(r.num("completed"), 0);
        EXPECT_EQ(r.num("failed"), 8);
        EXPECT_EQ(r.num("unexpected"), 8);
        EXPECT_EQ(r.num("failed") + r.num("completed"), r.num("offered"));
    }
}

TEST(LoadGen, OffersThatFindNoIdleNodeAreLostAndFailTheRun) {
    // Two nodes, calls of a few hundred ms, ten offers a second per node.
    LoadRun r = LoadAgainstReflector({"-n", "2", "--calls", "20", "-r", "200", "-d", "5", "--fragment", "100"}, "none");
    ASSERT_FALSE(r.result.empty());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_GT(r.num("lost"), 0);
    EXPECT_EQ(r.num("lost"), r.num("blocked"));
    EXPECT_EQ(r.num("offered") + r.num("lost"), 20);
    EXPECT_EQ(r.num("completed"), r.num("offered"));
    EXPECT_EQ(r.num("failed"), 0);
}

TEST(LoadGen, ACallThatIsNeverFreedTimesOut) {
    LoadRun r = LoadAgainstReflector({"-n", "4", "--calls", "4", "-r", "100", "-d", "5", "--fragment", "5",
                                  "--call-timeout", "500"},
                                 "no-free");
    ASSERT_FALSE(r.result.empty());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.num("failed"), 4);
    EXPECT_EQ(r.num("timeouts"), 4);
    EXPECT_EQ(r.num("unexpected"), 0);
}

// A loopback port that was free a moment ago.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The real program from a copy of the program folder with the sample IVR as scenario 1, in
// application mode against load-gen with the given arguments, stopped like Ctrl+C at the end.
LoadRun RunService(const std::filesystem::path& program, std::vector<std::string> loadArgs) {
    namespace fs = std::filesystem;
    const fs::path dist(VARN_DIST_DIR);
    fs::remove_all(program);
    fs::create_directories(program / "Scenarios");
    for (const char* file : {"RoruduzuvUdivozu", "cl_varn_transport.so", "srv_VARN_TPKT_Transport.so"})
        fs::copy_file(dist / file, program / file);
    fs::copy_file(dist / "Scenarios" / "IVR.so", program / "Scenarios" / "IVR.so");

    LoadRun run;
    const std::string tools = std::string(VARN_DIST_DIR) + "/tools/";
    std::vector<std::string> args{tools + "load-gen", "-p", "0", "-q", "--ready-timeout", "20000"};
    args.insert(args.end(), loadArgs.begin(), loadArgs.end());
    ChildProcess load;
    if (!load.Start(args)) return run;
    std::string line;
    if (!load.ReadLine(line, 10s) || line.rfind("LISTENING ", 0) != 0) return run;
    std::ofstream(program / "RoruduzuvUdivozu.ini", std::ios::binary)
        << "[Common]\r\nConfigIPPort=" << FreePort() << "\r\n[Server]\r\nName=127.0.0.1:" << line.substr(10)
        << "\r\n[Scenario.1]\r\nName=IVR.so|Greeting\r\nGreetingPhrase=1\r\nOption1Phrase=2\r\n"
           "DigitTimeout=5000\r\n";
    ChildProcess service;
    if (!service.Start({(program / "RoruduzuvUdivozu").string(), "-d"})) return run;
    while (load.ReadLine(line, 60s))
        if (line.rfind("RESULT ", 0) == 0) break;
    run.exitCode = load.Wait(10s);
    kill(service.Pid(), SIGINT);
    EXPECT_EQ(service.Wait(30s), 0);
    if (line.rfind("RESULT ", 0) == 0) run.result = FieldsOf(line);
    return run;
}

// A smoke run of the real program: 100 calls through the whole flow.
TEST(LoadGen, EveryCallCompletesAgainstTheServiceWithTheSampleIvr) {
    LoadRun run = RunService(std::filesystem::path(VARN_TEST_BINARY_DIR) / "load-service",
                             {"-n", "16", "--calls", "100", "-c", "8", "-d", "30", "--fragment", "5",
                              "--call-timeout", "8000"});
    ASSERT_FALSE(run.result.empty());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.num("offered"), 100);
    EXPECT_EQ(run.num("completed"), 100);
    EXPECT_EQ(run.num("failed"), 0);
    EXPECT_EQ(run.num("violations"), 0);
}

// The lines of a file without their time prefix ("HH:NN:SS.ZZZ "), from the first holding `from`
// to the first after it holding `to` (the whole file when both are empty).
std::string LinesOf(const std::filesystem::path& file, const std::string& from = {}, const std::string& to = {}) {
    std::ifstream in(file, std::ios::binary);
    std::string line, out;
    bool in_range = from.empty();
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = line.size() >= 13 ? line.substr(13) : line;
        if (!in_range && text.find(from) != std::string::npos) in_range = true;
        if (!in_range) continue;
        out += text + "\n";
        if (!to.empty() && text.find(to) != std::string::npos) break;
    }
    return out;
}

// One call, recorded before the log path was batched and queued (with the sample IVR's line about
// its call detail record, added since): the program log and the hardware trace hold the same
// lines in the same order.
TEST(LoadGen, OneCallLeavesTheRecordedLinesInTheLogAndTheHardwareTrace) {
    namespace fs = std::filesystem;
    const fs::path program = fs::path(VARN_TEST_BINARY_DIR) / "load-one-call";
    LoadRun run = RunService(program, {"-n", "2", "--calls", "1", "-c", "1", "-d", "10", "--fragment", "50"});
    ASSERT_EQ(run.num("completed"), 1);
    fs::path log, blk;
    for (const auto& e : fs::recursive_directory_iterator(program / "Logs")) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("_RoruduzuvUdivozu.log")) (name.starts_with("BLK_") ? blk : log) = e.path();
    }
    EXPECT_EQ(LinesOf(log, "CallParams", "AutoSessionDestroy"), R"([Node=0] CallParams(AONindex=0, N_Scenario=1)
[Node=0] AutoOpenSession()->OK(Ses=1, Scenario="Greeting")
IVR Greeting Ses=1: call on node 0, number "", route ""
IVR Greeting Ses=1: no call detail record, tariff result 1, error 0xF0000005
SYSTEM: Voice to BLK -> [Length=2]
IVR Greeting Ses=1: digit '1' (49)
SYSTEM: Voice to BLK -> [Length=2]
IVR Greeting Ses=1: done
[Ses=1] AutoSessionDestroy()->OK
)");
    EXPECT_EQ(LinesOf(blk), R"(SEND2BLK: [Hex=1900000000]
TBLK.ChanOn [Node=0, hndlr=1]
TBLK.OnComPort [Msg=msCall, Node=0, CallID=1]
SEND2BLK: [Hex=0100000000]
Send CMSEIZURE (ChanOn) [Node=0, NewIntState="insWHold", OldIntState="insCall", TimeOut=4000 (ms)]
TBLK.OnComPort [Msg=msOnline, Node=0]
TBLK.ConnectPhraseEx [Node=0, Len=2, PlayOnes=1, hndlr=1]
Try Send ConnectPhrase [Node=0, IntState="10", State=1, TimeOut=-1, PlayCount=1, PhraseLength=2, CurrVoiceLength=0, S_phrase="0x0001"]
SEND2BLK: [Hex=1600000000010100]
TBLK.OnComPort [Msg=msVoiceOperation, Node=0, Mode=0]
TBLK.OnComPort [Msg=msNumber, Node=0, Number=1]
TBLK.OnComPort [Msg=msNumber, Node=0, Number=2]
TBLK.OnComPort [Msg=msNumber, Node=0, Number=3]
TBLK.OnComPort [Msg=msNumber, Node=0, Number=4]
TBLK.OnComPort [Msg=msVoiceOperation, Node=0, Mode=1]
TBLK.ConnectPhraseEx [Node=0, Len=2, PlayOnes=1, hndlr=1]
Try Send ConnectPhrase [Node=0, IntState="10", State=1, TimeOut=-1, PlayCount=1, PhraseLength=2, CurrVoiceLength=0, S_phrase="0x0002"]
SEND2BLK: [Hex=1600000000010200]
TBLK.OnComPort [Msg=msVoiceOperation, Node=0, Mode=0]
TBLK.OnComPort [Msg=msVoiceOperation, Node=0, Mode=1]
TBLK.ChanOff [Node=0, hndlr=1]
SEND2BLK: [Hex=0300000000]
TBLK.OnComPort [Msg=msOffline, Node=0]
)");
}

// Faults against the real program: two link drops, the registration after the first refused,
// malformed bursts every second. Every call completes or ends by a drop, the scenario is told
// ONOFFLINE for every call that was up at a drop, and after each drop the program registers, asks
// for the channel list and takes calls again.
TEST(LoadGen, TheServiceComesBackAfterEveryDropAndIgnoresMalformedPackets) {
    namespace fs = std::filesystem;
    const fs::path program = fs::path(VARN_TEST_BINARY_DIR) / ("load-faults." + std::to_string(getpid()));
    LoadRun run = RunService(program, {"-n", "32", "-c", "8", "-d", "23", "--fragment", "5", "--call-timeout", "8000",
                                       "--drop-every", "2", "--refuse-every", "2", "--malformed-every", "1",
                                       "--malformed-burst", "70"});
    ASSERT_FALSE(run.result.empty());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.num("drops"), 2);
    EXPECT_EQ(run.num("refusals"), 1);
    EXPECT_EQ(run.num("restored"), 2);
    EXPECT_EQ(run.num("restored_work"), 2);
    EXPECT_GT(run.num("faulted"), 0);
    EXPECT_EQ(run.num("completed") + run.num("faulted"), run.num("offered"));
    EXPECT_GE(run.num("malformed"), 70);
    EXPECT_EQ(run.num("failed"), 0);
    EXPECT_EQ(run.num("stray"), 0);
    EXPECT_EQ(run.num("violations"), 0);
    // The program connects again 3 s after a drop; the refused registration costs one round more.
    EXPECT_GE(run.num("reconnect_p50_ms"), 2900);
    EXPECT_GE(run.num("reconnect_max_ms"), 5900);
    std::vector<fs::path> files;  // Logs/<date>/<hour>_RoruduzuvUdivozu.log: in order by name
    for (const auto& e : fs::recursive_directory_iterator(program / "Logs")) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("_RoruduzuvUdivozu.log") && name[0] >= '0' && name[0] <= '9') files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::string log;
    for (const fs::path& file : files) log += LinesOf(file);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return double(n);
    };
    // No session outlives a drop: each one open when the link went is told and ends before the
    // link is back. (A call whose release was under way ends "done" rather than "caller hung up",
    // and one whose line end had been sent may end just before the drop, so the ONOFFLINE count
    // is bounded by the faulted calls only from above.)
    std::set<std::string> open;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, end - at);
        at = end + 1;
        if (const size_t p = line.find("AutoOpenSession()->OK(Ses="); p != std::string_view::npos)
            open.insert(std::string(line.substr(p + 26, line.find(',', p) - p - 26)));
        if (line.starts_with("[Ses=") && line.ends_with("] AutoSessionDestroy()->OK"))
            open.erase(std::string(line.substr(5, line.find(']') - 5)));
        if (line.find("[System] NET RECONNECTED") != std::string_view::npos) {
            EXPECT_TRUE(open.empty()) << "sessions open across a drop: " << open.size() << ", first " << *open.begin();
        }
    }
    EXPECT_GT(count("caller hung up"), 0);
    EXPECT_LE(count("caller hung up"), run.num("faulted"));
    EXPECT_EQ(count("[System] Server REGISTRATION OK"), 3);
    EXPECT_EQ(count("[System] Server REGISTRATION FAILURE: -2"), 1);
    EXPECT_EQ(count("AutoOpenSession()->OK"), count("AutoSessionDestroy()->OK"));
    fs::remove_all(program);
}

TEST(LatencyHistogram, PercentilesWithinTheBucketError) {
    varn::load::LatencyHistogram h;
    for (uint64_t us = 1; us <= 1000; ++us) h.add(us * 1000);
    EXPECT_EQ(h.count(), 1000u);
    EXPECT_EQ(h.max(), 1000000u);
    EXPECT_NEAR(double(h.percentile(0.50)), 500000.0, 500000.0 * 0.04);
    EXPECT_NEAR(double(h.percentile(0.99)), 990000.0, 990000.0 * 0.04);
    EXPECT_EQ(h.percentile(1.0), 1000000u);
    varn::load::LatencyHistogram empty;
    EXPECT_EQ(empty.percentile(0.99), 0u);
}

}  // namespace
