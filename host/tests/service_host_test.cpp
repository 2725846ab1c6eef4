// The service host as a real process: application mode stopped by console signals and by -t,
// installation against a systemctl stand-in, and service mode against a notify socket of the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "host/host_state.h"
#include "host/tests/program_process.h"
#include "platform/profile.h"

using namespace varn;
using namespace varn::testing;

namespace {

// Each test copies the program folder, starts the real executable there and compares its console
// text, exit code, log and files with exact expected values. A run is usable once its log or a
// connection to its configuration port shows that it listens. It is then stopped by a signal or by
// a second process, and its output is read only after Wait. Runs in one folder add to the same
// log, so a test with several runs counts or orders lines instead of expecting one. The
// installation tests start nothing that stays: they read back the unit file and the recorded
// systemctl calls.
const std::string kBanner = "\r\nVARN Roruduzuv Udivozu v2.15.101.0\r\n";

// Each text appears in log, in this order.
::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
    // The search goes on behind each match, so one occurrence cannot satisfy two entries: a text
    // listed twice must be in the log twice.
    size_t at = 0;
    for (const auto& t : texts) {
        size_t found = log.find(t, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing in order: \"" << t << "\"\n" << log;
        at = found + t.size();
    }
    return ::testing::AssertionSuccess();
}

// Matches do not overlap ("aa" is found twice in "aaaa"). The search advances by the length of
// part, so part must not be empty.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The program started by start(index) with a free instance index, once it listens on that index's
// default configuration port (24001 + index). Another process may take the port between the check
// and the program's bind; then the start is made again with another index.
template <class StartFn>
std::unique_ptr<Child> StartOnFreeIndex(const ProgramFolder& folder, StartFn start, uint16_t* port) {
    // The folder's log keeps the lines of earlier attempts. A repeated index would find the old
    // FAIL line of its port and end the wait at once, so it is skipped. Repeats are likely: the
    // index generator is seeded from the process id and the time in seconds.
    std::set<int> tried;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Indexes run from 1000 to 7999, which gives ports 25001 to 32000; -1 means that no free
        // port was found. Either skip below still uses up one of the five attempts.
        int index = FreeInstanceIndex();
        if (index < 0 || !tried.insert(index).second) continue;
        *port = static_cast<uint16_t>(24001 + index);
        // The port is stored before the start, so after a failure the caller's variable holds the
        // last port tried.
        std::unique_ptr<Child> child = start(index);
        const std::string line = " [CFGServer] Starting config server on port " + std::to_string(*port) + ": ";
        // An early exit or a FAIL line ends the wait too, so a lost port does not cost the whole
        // time-out. The result is not used, because the log is read again below to tell the cases
        // apart.
        WaitFor([&] {
            std::string log = folder.LogContent();
            return child->Exited() || log.find(line + "OK") != std::string::npos ||
                   log.find(line + "FAIL") != std::string::npos;
        });
        // Without the OK line, a child that still runs is killed by its destructor at the end of
        // this pass, before the next one starts.
        if (folder.LogContent().find(line + "OK") != std::string::npos) return child;
        // A program that has ended by itself is not started again with another index.
        if (child->Exited()) break;
    }
    ADD_FAILURE() << "no start on a free instance index\n" << folder.LogContent();
    return nullptr;
}

class ApplicationMode : public ::testing::Test {
protected:
    // Made anew for each test, so logs and settings carry over between the runs of one test but
    // not between tests.
    ProgramFolder folder;
};

TEST_F(ApplicationMode, RunsTheServiceAndCtrlCStopsItInOrder) {
    // No settings file: the configuration port is 24001 + the index, and the file is written.
    uint16_t port = 0;
    // The start function is called once per attempt, each time with another index as the argument
    // after -d.
    auto started = StartOnFreeIndex(
        folder, [&](int index) { return std::make_unique<Child>(folder, std::vector<std::string>{"-d", std::to_string(index)}); },
        &port);
    ASSERT_TRUE(started);
    Child& app = *started;
    ASSERT_TRUE(CanConnect(port)) << app.Output() << folder.LogContent();
    // The copied folder leaves .ini files out, so this one can only come from the run.
    EXPECT_TRUE(platform::FileExists(folder / "RoruduzuvUdivozu.ini"));

    app.Signal(SIGINT);
    EXPECT_EQ(app.Wait(), 0);
    // Standard output and standard error share one file and the whole text is compared, so a stray
    // message on either would fail here.
    EXPECT_EQ(app.Output(), kBanner + "Running as application. Press Ctrl+C to stop.\r\n" +
                                "Stop signal received. Terminating...\r\n");
    std::string log = folder.LogContent();
    EXPECT_TRUE(InOrder(log, {" [Service] \r\n\r\n\r\nVARN Roruduzuv Udivozu: Application mode.\r\n",
                              " [Service] Service started successfully\r\n",
                              " [System] Program version: 2.15.101.0\r\n",
                              " [System] Setting current directory to " + folder.path() + ": OK\r\n",
                              " [CFGServer] Starting config server on port " + std::to_string(port) + ": OK\r\n",
                              " [Service] Terminating service by Event\r\n",
                              " [Service] Service stopped. Have a nice day!\r\n"}));
    // InOrder accepts repeated lines; this makes sure that the stop is carried out and logged
    // once.
    EXPECT_EQ(Count(log, "Service stopped."), 1u);
    EXPECT_FALSE(CanConnect(port));
    // Nothing of application mode goes to the service manager.
    EXPECT_EQ(log.find("SetServiceStatus"), std::string::npos);
}

TEST_F(ApplicationMode, EachConsoleSignalStopsItAndTerminateFromAnotherProcessToo) {
    uint16_t port = EphemeralPort();
    {
        // The block closes the stream, so the settings are complete on disk before the first
        // start.
        std::ofstream ini(folder / "RoruduzuvUdivozu.ini", std::ios::binary);
        ini << "[Common]\r\nConfigIPPort=" << port << "\r\n";
    }
    // 0 is not sent as a signal: it marks the round in which a second process with -t does the
    // stopping. It comes last, and the log check after the loop relies on that.
    for (int signo : {SIGTERM, SIGHUP, SIGQUIT, 0}) {
        SCOPED_TRACE(signo);
        // The log grows over the four rounds, so each one compares with the count before its own
        // start.
        size_t stopsBefore = Count(folder.LogContent(), "Service stopped. Have a nice day!");
        Child app(folder, {"-d"});
        // The exit check only ends the wait early when the start fails; the assertion after it
        // then reports the output and the log.
        ASSERT_TRUE(WaitFor([&] { return CanConnect(port) || app.Exited(); }));
        ASSERT_TRUE(CanConnect(port)) << app.Output() << folder.LogContent();
        if (signo != 0) {
            app.Signal(signo);
        } else {
            int code = -1;
            // This second process runs from the same folder and must end by itself while the first
            // is still up or stopping.
            std::string out = RunToEnd(folder, {"-t"}, {}, &code);
            EXPECT_EQ(out, kBanner + "Terminate event sent successfully. Application shutdown initiated.\r\n");
            EXPECT_EQ(code, 0);
        }
        EXPECT_EQ(app.Wait(), 0);
        // The console line about a stop signal belongs to signals only; a stop through -t leaves
        // nothing more in the instance's own output.
        std::string stopLine = signo != 0 ? "Stop signal received. Terminating...\r\n" : "";
        EXPECT_EQ(app.Output(), kBanner + "Running as application. Press Ctrl+C to stop.\r\n" + stopLine);
        EXPECT_EQ(Count(folder.LogContent(), "Service stopped. Have a nice day!"), stopsBefore + 1);
        EXPECT_FALSE(CanConnect(port));
    }
    // The first text comes from the -t run of the last round. The other two must follow it, so the
    // stop lines of the earlier rounds cannot satisfy them.
    EXPECT_TRUE(InOrder(folder.LogContent(), {" [Service] *** Terminating debug instance: OK\r\n",
                                              " [Service] Terminating service by Event\r\n",
                                              " [Service] Service stopped. Have a nice day!\r\n"}));
}

TEST_F(ApplicationMode, TerminateStopsTheInstanceOfItsOwnFolderOnly) {
    ProgramFolder second;
    const ProgramFolder* folders[] = {&folder, &second};
    uint16_t ports[2];
    std::unique_ptr<Child> apps[2];
    for (int i = 0; i < 2; ++i) {
        ports[i] = EphemeralPort();
        // Each folder gets its own port, so the two instances can listen side by side and be told
        // apart by connecting.
        platform::WriteProfileInt(*folders[i] / "RoruduzuvUdivozu.ini", "Common", "ConfigIPPort", ports[i]);
        apps[i] = std::make_unique<Child>(*folders[i], std::vector<std::string>{"-d"});
    }
    // Both are started before either is waited for, and both must listen before the first -t, or
    // the test would not show which one it reaches.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(WaitFor([&] { return CanConnect(ports[i]) || apps[i]->Exited(); }));
        ASSERT_TRUE(CanConnect(ports[i])) << apps[i]->Output() << folders[i]->LogContent();
    }

    const std::string sent = kBanner + "Terminate event sent successfully. Application shutdown initiated.\r\n";
    EXPECT_EQ(RunToEnd(folder, {"-t"}), sent);
    EXPECT_EQ(apps[0]->Wait(), 0);
    // The instance of the other folder has not seen it: it still serves its clients.
    EXPECT_FALSE(apps[1]->Exited());
    EXPECT_TRUE(CanConnect(ports[1]));
    // No form of the word may be in the second log yet, neither the sender's line nor that of a
    // stopping service.
    EXPECT_EQ(second.LogContent().find("Terminating"), std::string::npos);

    EXPECT_EQ(RunToEnd(second, {"-t"}), sent);
    EXPECT_EQ(apps[1]->Wait(), 0);
    EXPECT_TRUE(InOrder(second.LogContent(), {" [Service] Terminating service by Event\r\n",
                                              " [Service] Service stopped. Have a nice day!\r\n"}));
    // With both instances gone, the same command finds nobody to tell and says so instead of
    // claiming that the event was sent.
    EXPECT_EQ(RunToEnd(second, {"-t"}), kBanner + "Application not detected. Nothing to do. Sorry.\r\n");
}

TEST_F(ApplicationMode, ConfiguredScenariosReachTheConfigurationClients) {
    // The engine's scenario registry and timer events are the ones the configuration protocol edits.
    std::filesystem::create_directories(folder / "Scenarios");
    // The copied program folder holds only the regular files at the top of the build's folder, so
    // a scenario library has to be brought in separately.
    std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", folder / "Scenarios/IVR.so");
    uint16_t port = EphemeralPort();
    const std::string daily = "0100000005000000000000E03F";  // scenario 5 every day at noon
    const std::string once = "00000000070000000000000000";
    {
        std::ofstream ini(folder / "RoruduzuvUdivozu.ini", std::ios::binary);
        ini << "[Common]\r\nConfigIPPort=" << port << "\r\n[Scenario.1]\r\nName=IVR.so\r\nGreetingPhrase=5\r\n"
            << "[TimerEvents]\r\n0=" << daily << "\r\n";
    }
    Child app(folder, {"-d"});
    ASSERT_TRUE(WaitFor([&] { return CanConnect(port) || app.Exited(); }));
    ASSERT_TRUE(CanConnect(port)) << app.Output() << folder.LogContent();

    // Runs the command-line client against the instance and gives its output, errors included. A
    // non-zero exit fails the test but still returns the text; if the pipe cannot be opened the
    // result is empty.
    auto cfg = [&](const std::string& args) {
        std::string command = std::string(VARN_DIST_DIR) + "/tools/udivozu-cfg --port " + std::to_string(port) + " " +
                              args + " 2>&1";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) out += buf;
            EXPECT_EQ(pclose(p), 0) << args << ": " << out;
        }
        return out;
    };
    std::string listing = cfg("scenarios list");
    EXPECT_NE(listing.find("IVR.so"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Active"), std::string::npos) << listing;
    // The client prints one line per event, the index and then the value. The event from the
    // settings file has index 0, so the one added next is listed as 1.
    EXPECT_EQ(cfg("timers list"), "0 " + daily + "\n");
    cfg("timers add " + once);
    EXPECT_EQ(cfg("timers list"), "0 " + daily + "\n1 " + once + "\n");
    // Read while the program still runs: the added event must reach the settings file at once and
    // not only at shutdown.
    const std::string ini = platform::ReadWholeFile(folder / "RoruduzuvUdivozu.ini").value_or("");
    EXPECT_NE(ini.find("1=" + once), std::string::npos) << ini;
    app.Signal(SIGINT);
    EXPECT_EQ(app.Wait(), 0);
}

// systemctl replaced by a script that records its arguments and fails the verbs named in a file.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(units);
        std::ofstream script(systemctl);
        // Each call becomes one line with its arguments joined by spaces, written before the
        // failure check, so refused calls are recorded too. The verb must equal a whole line of
        // the failing file to give exit status 4. While that file is missing, grep fails quietly
        // and the script ends with 0.
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << calls << "'\n"
               << "grep -qx \"$1\" '" << failing << "' 2>/dev/null && exit 4\n"
               << "exit 0\n";
        // Closing writes the text out and lets the script be executed, which Linux refuses for a
        // file still open for writing.
        script.close();
        std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    }
    // An empty index passes no argument at all. Both variables are set for every run, so the units
    // and the calls stay inside the test's folder.
    std::string Command(const std::string& word, const std::string& index, int* code = nullptr) {
        std::vector<std::string> args = {word};
        if (!index.empty()) args.push_back(index);
        return RunToEnd(folder, args, {{"VARN_SYSTEMD_UNIT_DIR", units}, {"VARN_SYSTEMCTL", systemctl}}, code);
    }
    // Reading also deletes the record, so each call gives only what was run since the one before,
    // and an empty text when nothing was.
    std::string TakeCalls() {
        std::string c = platform::ReadWholeFile(calls).value_or("");
        platform::RemoveFile(calls);
        return c;
    }
    // Replaces the list instead of adding to it: only the verb named last fails.
    void Fail(const std::string& verb) { platform::ReplaceFile(failing, verb + "\n"); }
    std::string Unit(const std::string& name) { return platform::ReadWholeFile(units + "/" + name).value_or(""); }
    // The expected file, byte for byte. For index 3 the ExecStart line is the program's path
    // followed by " -s 3".
    std::string UnitText(int index) {
        std::string i = std::to_string(index);
        return "# VARN Roruduzuv Udivozu [instance number " + i + "]\n[Unit]\nDescription=VARN Roruduzuv Udivozu.\n\n"
               "[Service]\nType=notify\nExecStart=" + folder / "RoruduzuvUdivozu" + " -s " + i +
               "\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
    }

    ProgramFolder folder;
    // These paths are built from folder, so they must stay declared after it: members are
    // initialised in the order of declaration.
    std::string units = folder / "units";
    std::string systemctl = folder / "systemctl";
    std::string calls = folder / "calls";
    std::string failing = folder / "failing";
};

TEST_F(Installation, InstallReinstallStartAndUninstall) {
    int code = -1;
    EXPECT_EQ(Command("-i", "3", &code), kBanner + "Service installed successfully [instance number 3]\r\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Unit("VARNRoruduzuvUdivozu3.service"), UnitText(3));
    // Lower-case -i enables the unit but does not start it.
    EXPECT_EQ(TakeCalls(), "daemon-reload\nenable VARNRoruduzuvUdivozu3.service\n");

    // Over the existing one: stopped and removed first, then made anew, and started.
    EXPECT_EQ(Command("-I", "3"), kBanner + "Service installed successfully [instance number 3]\r\n");
    // The first daemon-reload ends the removal of the old unit, the second follows the writing of
    // the new one.
    EXPECT_EQ(TakeCalls(), "stop VARNRoruduzuvUdivozu3.service\ndisable VARNRoruduzuvUdivozu3.service\ndaemon-reload\n"
                           "daemon-reload\nenable VARNRoruduzuvUdivozu3.service\nstart VARNRoruduzuvUdivozu3.service\n");
    EXPECT_EQ(Unit("VARNRoruduzuvUdivozu3.service"), UnitText(3));

    EXPECT_EQ(Command("-u", "3", &code), kBanner + "Service uninstalled successfully [instance number 3]\r\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TakeCalls(), "stop VARNRoruduzuvUdivozu3.service\ndisable VARNRoruduzuvUdivozu3.service\ndaemon-reload\n");
    EXPECT_FALSE(platform::FileExists(units + "/VARNRoruduzuvUdivozu3.service"));

    // Uninstalling what is not there is reported in the text only: the exit code stays 0 and
    // systemctl is not called.
    EXPECT_EQ(Command("-u", "3", &code),
              kBanner + "Error uninstalling service [instance number 3]: 1060, "
                        "The specified service does not exist as an installed service.\r\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TakeCalls(), "");
}

TEST_F(Installation, MissingOrNonNumericIndexIsInstanceZero) {
    for (const char* index : {"", "x"}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Command("-i", index), kBanner + "Service installed successfully [instance number 0]\r\n");
        // Instance zero has no number in its unit's name, though the file still starts the program
        // with "-s 0".
        EXPECT_EQ(Unit("VARNRoruduzuvUdivozu.service"), UnitText(0));
        EXPECT_EQ(Command("-u", index), kBanner + "Service uninstalled successfully [instance number 0]\r\n");
    }
}

TEST_F(Installation, RefusalsOfTheServiceManagerAreReportedWithTheirCode) {
    Fail("enable");
    int code = -1;
    EXPECT_EQ(Command("-i", "3", &code),
              kBanner + "Error installing service [instance number 3]: 4, "
                        "systemctl enable VARNRoruduzuvUdivozu3.service failed with exit status 4\r\n");
    EXPECT_EQ(code, 0);
    // A unit that could not be enabled does not stay behind.
    EXPECT_FALSE(platform::FileExists(units + "/VARNRoruduzuvUdivozu3.service"));

    // From here enable works again, so the installation succeeds and only the start is refused.
    Fail("start");
    // The banner is expected twice, once before the result of the installation and once before
    // that of the start.
    EXPECT_EQ(Command("-I", "3", &code),
              kBanner + "Service installed successfully [instance number 3]\r\n" + kBanner +
                  "Error starting service [instance number 3]: 4, "
                  "systemctl start VARNRoruduzuvUdivozu3.service failed with exit status 4\r\n");
    EXPECT_EQ(code, 0);
    // Unlike a refused enable, a refused start leaves the unit installed.
    EXPECT_EQ(Unit("VARNRoruduzuvUdivozu3.service"), UnitText(3));
}

// The service manager's notify socket, bound by the test.
class NotifySocket {
public:
    // The structure is zeroed and at most one byte less than its path field is copied, so the path
    // always ends with a zero byte. A failed bind is kept for the caller to check.
    explicit NotifySocket(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool bound() const { return bound_; }
    // Each call takes one datagram, so messages sent one after the other are never joined. On a
    // time-out the returned text matches no expected message, and the comparison that fails shows
    // it.
    std::string Receive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return "(nothing within 30 s)";
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_;
    bool bound_ = false;
};

TEST(ServiceMode, ReportsToTheNotifySocketAndSigtermStopsIt) {
    ProgramFolder folder;
    std::unique_ptr<NotifySocket> notify;  // one per start, so that a start made again reads only its own
    uint16_t port = 0;
    auto started = StartOnFreeIndex(
        folder,
        [&](int index) {
            // The socket must be bound before the child exists, or the first message would have no
            // receiver. The index in the name gives each attempt a new path, as bind refuses one
            // that already exists.
            const std::string path = folder / ("notify" + std::to_string(index));
            notify = std::make_unique<NotifySocket>(path);
            EXPECT_TRUE(notify->bound());
            // Both variables are given because the notify socket alone does not count as a start
            // by the service manager, as the next test shows.
            return std::make_unique<Child>(folder, std::vector<std::string>{"-s", std::to_string(index)},
                                           std::map<std::string, std::string>{
                                               {"NOTIFY_SOCKET", path}, {"INVOCATION_ID", "5f0e9b1c2d3a4b5c6d7e8f9012345678"}});
        },
        &port);
    ASSERT_TRUE(started);
    Child& service = *started;
    // After a repeated start this is the socket of the last attempt, the one whose child was
    // returned.
    NotifySocket& manager = *notify;
    // The messages of the start have waited in the socket's queue while the log was watched. The
    // extension is in microseconds: 600000000 is 600 seconds.
    EXPECT_EQ(manager.Receive(), "STATUS=Starting (check-point 1)\nEXTEND_TIMEOUT_USEC=600000000\n");
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running\n");
    ASSERT_TRUE(CanConnect(port)) << folder.LogContent();

    service.Signal(SIGTERM);
    // The check-point number goes on from the start's 1 and rises with each report, while the time
    // asked for changes between 10 and 600 seconds.
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=Stopping (check-point 2)\nEXTEND_TIMEOUT_USEC=10000000\n");
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=Stopping (check-point 3)\nEXTEND_TIMEOUT_USEC=600000000\n");
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=Stopping (check-point 4)\nEXTEND_TIMEOUT_USEC=10000000\n");
    EXPECT_EQ(manager.Receive(), "STATUS=Stopped\n");
    EXPECT_EQ(service.Wait(), 0);
    // Service mode writes nothing to the console, not even the banner.
    EXPECT_EQ(service.Output(), "");
    // The dashed line is listed twice, so it must be found both above and below the title.
    EXPECT_TRUE(InOrder(folder.LogContent(), {" -------------------------------------- \r\n",
                                              "\xA6 VARN Roruduzuv Udivozu: Service mode \xA6\r\n",
                                              " -------------------------------------- \r\n",
                                              " [Service] Service started successfully\r\n",
                                              " [System] Program version: 2.15.101.0\r\n",
                                              " [Service] Received signal from system: STOP\r\n",
                                              " [Service] Service stopped. Have a nice day!\r\n"}));
    EXPECT_FALSE(CanConnect(port));
}

TEST(ServiceMode, OutsideTheServiceManagerItIsNotInstalled) {
    ProgramFolder folder;
    // NOTIFY_SOCKET alone is not a start by the service manager either.
    for (std::map<std::string, std::string> env :
         {std::map<std::string, std::string>{}, {{"NOTIFY_SOCKET", folder / "notify"}}}) {
        int code = -1;
        // The refusal is silent on the console and ends with code 0; only the log tells of it.
        EXPECT_EQ(RunToEnd(folder, {"-s"}, env, &code), "");
        EXPECT_EQ(code, 0);
    }
    std::string log = folder.LogContent();
    // Both runs write to the log of one folder, so each must have left its own line.
    EXPECT_EQ(Count(log, " [Service] Service not installed.\r\n"), 2u) << log;
    EXPECT_EQ(log.find("Service started"), std::string::npos);
}

}  // namespace
