// Helpers for tests that run the service's main thread against the simulated central server.
//
//   CentralSim sim;                                   // build/dist/tools/central-sim
//   ASSERT_TRUE(sim.Start("set ownid 7\nexpect register new within 5s\n"));  // script text
//   (sim.Start(script, {}, false): no control socket, the run ends with its script)
//   sim.Port();                                       // its ephemeral link port
//   sim.Control("drop");                              // a script line over its control socket
//   sim.Wait(10s);                                    // exit code (0: every expectation met)
//
//   LogCapture log;                                   // streamed log lines, as a client sees them
//   TestProgramFolder folder("name");                 // temporary folder with a settings file
//   auto setup = folder.Setup(&log, "127.0.0.1:" + std::to_string(sim.Port()));
//   TRoruduzuvUdivozuMainThread thread(setup);
//   ASSERT_TRUE(log.WaitFor("[System] Server REGISTRATION OK", 10s));
//
// Every wait is a bounded poll; nothing sleeps a fixed time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "log/log_streammer.h"
#include "mainthread/main_thread.h"
#include "platform/tests/child_process.h"

namespace varn::testing {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago (nothing listens on it).
uint16_t FreePort();

// A loopback port where nothing listens for as long as the object lives: it is held bound and
// never listened on, so connecting to it is refused and no other socket is given it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class CentralSim {
public:
    CentralSim() = default;
    ~CentralSim();  // kills the simulator when it still runs
    CentralSim(const CentralSim&) = delete;
    CentralSim& operator=(const CentralSim&) = delete;

    // Runs the simulator with the script text on an ephemeral port; true once its ports are known.
    // With a control port it serves until Quit (or --linger without one); without, it ends with
    // its script. extraArgs go before the script.
    bool Start(std::string_view script, const std::vector<std::string>& extraArgs = {}, bool withControl = true);
    uint16_t Port() const { return port_; }
    // One script line over the control socket; its one-line answer ("OK", "FAIL ...", "ERROR ...").
    std::string Control(std::string_view line);
    // Exit code, or -1 when it has not ended within the time.
    int Wait(std::chrono::milliseconds timeout = 15s);
    // Ends the run through the control socket, then waits for it.
    int Quit(std::chrono::milliseconds timeout = 15s);
    // What it printed so far, and its record file.
    std::string Output();
    std::string Record() const;

private:
    ChildProcess child_;
    uint16_t port_ = 0;
    uint16_t controlPort_ = 0;
    std::string scriptFile_;
    std::string recordFile_;
};

// Collects streamed log lines; waits for one with a bounded poll.
class LogCapture : public ConfigClientsLogOutput {
public:
    void SendLogLine(std::string_view text, int32_t target) override;
    // True once a line containing text has arrived (counting from the first line).
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 10s);
    // True once count lines containing text have arrived.
    bool WaitForCount(std::string_view text, size_t count, std::chrono::milliseconds timeout = 10s);
    size_t Count(std::string_view text);
    std::vector<std::string> Lines();
    std::string All();  // every line, one a line, for failure messages

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A temporary program folder (under the test's binary folder) with its settings file.
class TestProgramFolder {
public:
    explicit TestProgramFolder(const std::string& name);
    ~TestProgramFolder();
    const std::string& Folder() const { return folder_; }
    std::string SettingsFile() const { return folder_ + "RoruduzuvUdivozu.ini"; }
    // Writes the "Server" section: primary server, and a reserve server when not empty.
    void WriteServers(const std::string& primary, const std::string& reserve = {});
    // Setup with the built transport libraries; a config port of 0 picks a free one.
    MainThreadSetup Setup(ConfigClientsLogOutput* log, const std::string& primary = "127.0.0.1:1",
                          const std::string& reserve = {}, int configPort = 0);
    // Makes the main thread with make() (from a Setup with a free config port) and keeps it in
    // thread once its configuration server listens; log is where the thread's lines arrive. Another
    // process may take the free port between its choice and the server's bind: then that thread is
    // stopped and made again on another free port. False when no attempt listened.
    bool StartListening(std::unique_ptr<TRoruduzuvUdivozuMainThread>& thread, LogCapture& log,
                        const std::function<std::unique_ptr<TRoruduzuvUdivozuMainThread>()>& make);

private:
    std::string folder_;
};

}  // namespace varn::testing
