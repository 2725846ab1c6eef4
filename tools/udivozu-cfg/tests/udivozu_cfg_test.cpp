// udivozu-cfg as a real process against a running main thread with the configuration protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sys/wait.h>
#include <thread>

#include <filesystem>
#include <mutex>

#include "config_service.h"
#include "platform/profile.h"
#include "plugins/plugin_manager.h"
#include "services/external_events.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "settings/settings.h"

using namespace varn;
using namespace varn::testing;
using namespace std::chrono_literals;

namespace {

// code keeps -1 when the shell cannot be started or does not exit normally, so it matches none of
// the exit codes 0 to 3 that the tests expect.
struct ToolRun {
    int code = -1;
    std::string output;  // stdout and stderr
};

// Goes through the shell and blocks until the tool exits. The shell splits and unquotes args, so a
// value such as 'two_scenarios.so|First' needs its own quotes: a bare bar would start a pipeline.
ToolRun Tool(uint16_t port, const std::string& args) {
    // The UTF-8 locale lets the Cyrillic literals of this source be compared with the output as
    // they stand. The port and timeout stand ahead of args, so a test that passes --timeout again
    // gives it twice.
    const std::string command = "LC_ALL=C.UTF-8 " + std::string(VARN_DIST_DIR) + "/tools/udivozu-cfg --port " +
                                std::to_string(port) + " --timeout 5 " + args + " 2>&1";
    ToolRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // pclose returns a wait status, not the exit code; WEXITSTATUS has a meaning only when
    // WIFEXITED holds. The loop above has read up to end of file first, so the tool cannot be left
    // blocked on a full pipe.
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

TEST(UdivozuCfg, StatusSettingsAndLog) {
    ConfigService svc("tool_status");
    ToolRun status = Tool(svc.port, "status");
    EXPECT_EQ(status.code, 0) << status.output;
    EXPECT_NE(status.output.find("Link:          connecting (Подключение к серверу)\n"), std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("Registration:  registration error (-10)\n"), std::string::npos);
    EXPECT_NE(status.output.find("Sessions open: 0\n"), std::string::npos);
    ToolRun json = Tool(svc.port, "--json status");
    EXPECT_EQ(json.code, 0) << json.output;
    // rfind(text, 0) == 0 means "begins with". The expected text stops right after "uptime_s":
    // because the value that follows differs from run to run.
    EXPECT_EQ(json.output.rfind("{\"link\":{\"state\":0,\"name\":\"connecting\",\"text\":\"Подключение к серверу\"},"
                                "\"registration\":{\"result\":-10,\"name\":\"registration error\"},\"uptime_s\":",
                                0),
              0u)
        << json.output;

    ToolRun show = Tool(svc.port, "settings show");
    EXPECT_EQ(show.code, 0);
    EXPECT_NE(show.output.find("ConfigIPPort=" + std::to_string(svc.port)), std::string::npos) << show.output;
    // Port 0 does not replace the port in use: the reply below still shows svc.port, on which the
    // next call depends, while the log level is taken.
    ToolRun set = Tool(svc.port, "settings set --log-level 9 --config-port 0");
    EXPECT_EQ(set.code, 0) << set.output;
    EXPECT_NE(set.output.find("Main settings applied."), std::string::npos);
    EXPECT_NE(set.output.find("LogLevel=9\n"), std::string::npos);
    EXPECT_NE(set.output.find("ConfigIPPort=" + std::to_string(svc.port)), std::string::npos);

    // The live log in the terminal's encoding, with the time prefix.
    std::atomic<bool> done{false};
    // With --count 4 the tool needs four lines before it ends, so the lines have to keep coming
    // for as long as it runs.
    std::thread talker([&] {
        while (!done) {
            ServiceLog("[System] Готов к работе"_cp1251);
            std::this_thread::sleep_for(50ms);  // pacing the producer, not a wait for a condition
        }
    });
    ToolRun log = Tool(svc.port, "log --follow --count 4");
    // The flag has to be set before the join, as the talker's loop has no other way to end.
    done = true;
    talker.join();
    EXPECT_EQ(log.code, 0) << log.output;
    const size_t at = log.output.find("[System] Готов к работе");
    ASSERT_NE(at, std::string::npos) << log.output;
    // The prefix "hh:nn:ss.zzz " is 13 characters long. Counting back from the line's text, at - 1
    // is the closing space and at - 5 the dot before the three digits of milliseconds.
    ASSERT_GE(at, 13u);
    EXPECT_EQ(log.output[at - 1], ' ');
    EXPECT_EQ(log.output[at - 5], '.');
}

// The global options may come before or after the subcommand, as people type them: the same
// outcome either way.
TEST(UdivozuCfg, GlobalOptionsAfterTheSubcommand) {
    ConfigService svc("tool_options");
    ASSERT_EQ(Tool(svc.port, "scenarios add 3 'two_scenarios.so|First'").code, 0);
    std::string params;
    // Opened straight in the registry for scenario 3 and with no node, so the sessions command has
    // one row to print, with "node":null.
    ASSERT_TRUE(svc.sessions->registry.OpenSession(7, 3, params));
    const struct {
        const char* before;
        const char* after;
        const char* starts;  // how the output begins
    } cases[] = {
        {"--json status", "status --json", "{\"link\":{\"state\":0,"},
        {"--json scenarios list", "scenarios list --json", "[{\"id\":\"3\",\"library\":\"two_scenarios.so\""},
        {"--json sessions", "sessions --json", "[{\"session\":7,\"node\":null,\"scenario\":3,\"name\":\"two_scenarios.so|First\""},
        {"--json nodes", "nodes --timeout 3 --json", "[]"},
        {"--timeout 1 log --no-follow", "log --no-follow --timeout 1", ""},
        {"--host 127.0.0.1 sessions", "sessions --host 127.0.0.1", "SESSION  NODE  SCENARIO                  SINCE"},
    };
    // Both spellings run against the same service, and the outputs are compared by their
    // beginning, since times and uptime differ between two runs. The log case has an empty
    // beginning, which fits any output: there the exit code alone is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        ToolRun before = Tool(svc.port, c.before), after = Tool(svc.port, c.after);
        EXPECT_EQ(before.code, 0) << before.output;
        EXPECT_EQ(after.code, 0) << after.output;
        EXPECT_EQ(after.output.rfind(c.starts, 0), 0u) << after.output;
        EXPECT_EQ(before.output.rfind(c.starts, 0), 0u) << before.output;
    }
    svc.sessions->registry.CloseSession(7);
}

TEST(UdivozuCfg, ScenariosAddShowChangeDelete) {
    ConfigService svc("tool_scenarios");
    ToolRun add = Tool(svc.port, "scenarios add 3 'two_scenarios.so|First' -p A=1 -p B=2");
    EXPECT_EQ(add.code, 0) << add.output;
    ToolRun list = Tool(svc.port, "scenarios list");
    EXPECT_EQ(list.code, 0);
    // The columns are as wide as their widest value, so the whole text is compared here, and the
    // heading of the empty table at the end of this test is narrower.
    EXPECT_EQ(list.output, "ID  LIBRARY           SCENARIO  STATE\n3   two_scenarios.so  First     Active\n");
    EXPECT_EQ(Tool(svc.port, "--json scenarios list").output,
              "[{\"id\":\"3\",\"library\":\"two_scenarios.so\",\"scenario\":\"First\",\"state\":\"Active\"}]\n");
    ToolRun show = Tool(svc.port, "scenarios show 3");
    EXPECT_EQ(show.output, "A=1\r\nB=2\r\n");
    // A change replaces the parameters as a whole: after C=3 the earlier A and B are gone, as the
    // next line shows.
    EXPECT_EQ(Tool(svc.port, "scenarios change 3 -p C=3").code, 0);
    EXPECT_EQ(Tool(svc.port, "scenarios show 3").output, "C=3\r\n");
    // Number 3 is taken, so the service refuses the second add; the tool prints the service's line
    // with Result=FAIL and turns it into exit code 1.
    ToolRun again = Tool(svc.port, "scenarios add 3 two_scenarios.so");
    EXPECT_EQ(again.code, 1) << again.output;
    EXPECT_NE(again.output.find("Result=FAIL"), std::string::npos);
    EXPECT_EQ(Tool(svc.port, "scenarios change 42 -p C=3").code, 1);
    ToolRun del = Tool(svc.port, "scenarios delete 3");
    EXPECT_EQ(del.code, 0) << del.output;
    EXPECT_NE(del.output.find("Result=Deleted"), std::string::npos);
    EXPECT_EQ(Tool(svc.port, "scenarios delete 3").code, 1);
    EXPECT_EQ(Tool(svc.port, "scenarios list").output, "ID  LIBRARY  SCENARIO  STATE\n");
}

// A message travels as one TPKT frame: the tool refuses a longer one whole and says so.
TEST(UdivozuCfg, AMessageLongerThanOneFrameIsRefusedWhole) {
    ConfigService svc("tool_big");
    // 70000 bytes exceed one frame but still fit in a single command line argument, which Linux
    // limits to 128 KiB. TPKT counts its length in 16 bits with its own 4-byte header included,
    // hence 65535 - 4 = 65531 bytes of message.
    const std::string big(70000, 'p');
    ToolRun add = Tool(svc.port, "scenarios add 5 two_scenarios.so -p A=" + big);
    EXPECT_EQ(add.code, 1) << add.output.substr(0, 300);
    // The number is matched by its first three digits: the code, the scenario number, the name and
    // "A=" add some bytes to the 70000.
    EXPECT_NE(add.output.find("udivozu-cfg: message of 700"), std::string::npos) << add.output.substr(0, 300);
    EXPECT_NE(add.output.find(" bytes not sent: longer than one TPKT frame (65531 bytes)"), std::string::npos);
    // Nothing reached the service: the table is as it was, empty.
    EXPECT_EQ(Tool(svc.port, "scenarios list").output, "ID  LIBRARY  SCENARIO  STATE\n");
}

TEST(UdivozuCfg, UploadAndTheTablesOfAbsentParts) {
    ConfigService svc("tool_upload");
    const std::string source = svc.folder.Folder() + "source.dat";
    std::string big(100000, 'x');
    // Every seventh byte gets the low byte of its index. As 7 and 256 share no factor, all 256
    // values occur, zero and line ends among them, so a transfer that treats the data as text
    // would fail the comparison below.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
    ASSERT_TRUE(platform::ReplaceFile(source, big));
    ToolRun up = Tool(svc.port, "upload " + source + " --name uploaded.dat");
    EXPECT_EQ(up.code, 0) << up.output;
    EXPECT_EQ(platform::ReadWholeFile(svc.folder.Folder() + "uploaded.dat").value_or(""), big);
    EXPECT_TRUE(svc.log().Count("uploaded.dat = packet 4/4"));
    // A name that leads out of the service's folder is refused, and the check after it makes sure
    // that no file appeared there.
    ToolRun bad = Tool(svc.port, "upload " + source + " --name ../escaped.dat");
    EXPECT_EQ(bad.code, 1) << bad.output;
    EXPECT_FALSE(platform::FileExists(svc.folder.Folder() + "../escaped.dat"));

    // Without the parts behind them, the lists of timers and events still answer with success,
    // while adding and deleting fail with code 1.
    EXPECT_EQ(Tool(svc.port, "timers list").code, 0);
    EXPECT_EQ(Tool(svc.port, "timers add 0000000005000000000000E03F").code, 1);
    EXPECT_EQ(Tool(svc.port, "events list").code, 0);
    EXPECT_EQ(Tool(svc.port, "events delete 0").code, 1);
    EXPECT_EQ(Tool(svc.port, "events add 00").code, 1);
}

TEST(UdivozuCfg, RoutesAddListChangeDeleteWrittenAtOnce) {
    ConfigService svc("tool_routes");
    ASSERT_EQ(Tool(svc.port, "scenarios add 3 'two_scenarios.so|First'").code, 0);
    ASSERT_EQ(Tool(svc.port, "scenarios add 4 'two_scenarios.so|Second'").code, 0);
    ToolRun add = Tool(svc.port, "routes add-ext in -2 3 --root Операторы");
    EXPECT_EQ(add.code, 0) << add.output;
    // RecScnID was not given and shows as -1. The root name is typed and printed in UTF-8, but the
    // settings rows below hold it in CP1251.
    EXPECT_NE(add.output.find("ToSCN=1, ServID=-2, SrcScnID=3, RecScnID=-1, RootName=Операторы, Result=OK"),
              std::string::npos)
        << add.output;
    EXPECT_EQ(Tool(svc.port, "routes add-ext out 8 4 --third 9").code, 0);
    EXPECT_EQ(Tool(svc.port, "routes add-ext in 8 42").code, 0);  // no scenario 42: stored, not listed
    EXPECT_EQ(Tool(svc.port, "routes add-int 3 4").code, 0);
    // The rows are read from the settings file while the service is still running, so they prove
    // that a route is written at the command itself and not at shutdown.
    std::vector<std::string> rows;
    LoadExtRedirectsIn(rows, svc.folder.SettingsFile());
    EXPECT_EQ(rows, (std::vector<std::string>{"-2|3|" + std::string("Операторы"_cp1251), "8|42|"}));
    rows.clear();
    LoadExtRedirectsOut(rows, svc.folder.SettingsFile());
    EXPECT_EQ(rows, std::vector<std::string>{"8|4|9|"});

    ToolRun list = Tool(svc.port, "routes list");
    EXPECT_EQ(list.code, 0);
    // Incoming and outgoing external routes share one numbering, incoming first. The route to the
    // absent scenario 42 is in the file but takes no number, so the outgoing route is ext 1.
    EXPECT_EQ(list.output, "ext 0 in -2 3 Операторы\next 1 out 8 4 9\nint 0 3 4\n");

    // Number 1 was the outgoing route. The change turns it into an incoming one, so its row has to
    // leave the outgoing section, which is read back empty below.
    EXPECT_EQ(Tool(svc.port, "routes change-ext 1 in -4 4 --root Авто").code, 0);
    EXPECT_EQ(Tool(svc.port, "routes change-int 0 4 3").code, 0);
    EXPECT_EQ(Tool(svc.port, "routes change-int 5 4 3").code, 1);
    EXPECT_EQ(Tool(svc.port, "routes list").output, "ext 0 in -2 3 Операторы\next 1 in -4 4 Авто\nint 0 4 3\n");
    rows.clear();
    LoadExtRedirectsOut(rows, svc.folder.SettingsFile());
    EXPECT_TRUE(rows.empty());

    // Deleting route 0 moves the next one down: -4 was ext 1 and is ext 0 in the list that
    // follows. A script that deletes several by number must allow for this.
    EXPECT_EQ(Tool(svc.port, "routes delete-ext 0").code, 0);
    EXPECT_EQ(Tool(svc.port, "routes delete-ext 7").code, 1);
    EXPECT_EQ(Tool(svc.port, "routes delete-int 0").code, 0);
    EXPECT_EQ(Tool(svc.port, "routes list").output, "ext 0 in -4 4 Авто\n");
    rows.clear();
    LoadIntRedirects(rows, svc.folder.SettingsFile());
    EXPECT_TRUE(rows.empty());
    rows.clear();
    LoadExtRedirectsIn(rows, svc.folder.SettingsFile());
    // The unlisted row 8|42| has outlived the changes and deletions made to its neighbours.
    EXPECT_EQ(rows, (std::vector<std::string>{"-4|4|" + std::string("Авто"_cp1251), "8|42|"}));
}

// The exit code tells the two failures apart: 2 when no connection could be made, 3 when it was
// made and then lost before the answer.
TEST(UdivozuCfg, RefusedAndDroppedConnectionsAreReported) {
    const RefusingPort nobody;
    ToolRun refused = Tool(nobody.Port(), "status");
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.output.find("cannot connect to 127.0.0.1:"), std::string::npos) << refused.output;

    // A server that accepts and hangs up at once.
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens from its construction, so the
    // tool can connect even if the thread has not reached accept yet.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    std::thread closer([&] {
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        acceptor.accept(s, ec);
        s.close(ec);
    });
    ToolRun dropped = Tool(port, "status");
    closer.join();
    EXPECT_EQ(dropped.code, 3);
    EXPECT_NE(dropped.output.find("the service closed the connection"), std::string::npos) << dropped.output;
}

namespace {
// The settings rows of an external events table held in memory.
struct EventRows : tExternalEventsTable {
    std::vector<std::string> LoadExternalEvents() override { return {}; }
    // The given rows replace the earlier ones as a whole, under the lock.
    void SaveExternalEvents(const std::vector<std::string>& r) override {
        std::lock_guard g(lock);
        rows = r;
    }
    std::mutex lock;
    std::vector<std::string> rows;
};
}  // namespace

TEST(UdivozuCfg, EventsByNameAndPluginsListLoadUnload) {
    ConfigService svc("tool_events_plugins");
    EventRows rows;
    tExternalEventsHolder events(rows);
    const std::string plugins = svc.folder.Folder() + "Plugins/";
    std::filesystem::create_directories(plugins);
    // Both libraries are put in the folder, but the plugin list below shows alpha.so alone, and
    // loading not_plugin.so by name fails.
    for (const char* lib : {"alpha.so", "not_plugin.so"})
        std::filesystem::copy_file(std::string(VARN_PLUGIN_TESTLIBS_DIR) + lib, plugins + lib);
    tPluginManager manager(plugins, svc.folder.Folder() + "RoruduzuvUdivozu.Plugins.ini", {}, {});
    // The current parts are taken, two are filled in and the set is handed back, so the sessions
    // part that the fixture gave stays in place.
    ConfigEngineParts parts = svc.protocol.EngineParts();
    parts.ExternalEvents = &events;
    parts.Plugins = &manager;
    svc.protocol.SetEngineParts(parts);

    EXPECT_EQ(Tool(svc.port, "events add Звонок 3").code, 0);
    EXPECT_EQ(Tool(svc.port, "events add Campaign 4").code, 0);
    EXPECT_EQ(Tool(svc.port, "events list").output, "0 Звонок 3\n1 Campaign 4\n");
    // Asks the holder itself: the name typed in UTF-8 must have arrived as CP1251, or calls by
    // event name would not find it.
    EXPECT_EQ(events.FindScenarioByEventName("Звонок"_cp1251), 3);
    ToolRun change = Tool(svc.port, "events change 1 Campaign 5");
    EXPECT_EQ(change.code, 0) << change.output;
    EXPECT_EQ(Tool(svc.port, "events change 7 X 1").code, 1);
    EXPECT_EQ(events.FindScenarioByEventName("Campaign"), 5);
    // As with routes, the numbers close up after a deletion: Campaign moves from 1 to 0.
    EXPECT_EQ(Tool(svc.port, "events delete 0").code, 0);
    EXPECT_EQ(Tool(svc.port, "events list").output, "0 Campaign 5\n");

    EXPECT_EQ(Tool(svc.port, "plugins list").output, "alpha.so|Alpha\n");
    EXPECT_EQ(Tool(svc.port, "plugins list --loaded").output, "");
    EXPECT_EQ(Tool(svc.port, "plugins load not_plugin.so").code, 1);
    EXPECT_EQ(Tool(svc.port, "plugins load ../alpha.so").code, 1);
    ToolRun load = Tool(svc.port, "plugins load alpha.so");
    EXPECT_EQ(load.code, 0) << load.output;
    EXPECT_EQ(Tool(svc.port, "plugins list --loaded").output, "alpha.so|Alpha\n");
    // Loading also records the library in the ini file, besides showing it among the loaded ones.
    EXPECT_EQ(platform::ReadProfileString(svc.folder.Folder() + "RoruduzuvUdivozu.Plugins.ini", "General",
                                          "ActivePlugins", ""),
              "alpha.so");
    EXPECT_EQ(Tool(svc.port, "plugins unload alpha.so").code, 0);
    EXPECT_EQ(Tool(svc.port, "plugins unload alpha.so").code, 1);
    EXPECT_TRUE(svc.log().WaitFor("[CFGServer] Del Plugin: ClientID="));
    // events and manager are declared after svc and so are destroyed before it. The service must
    // let go of their addresses first, keeping just its sessions.
    svc.protocol.SetEngineParts(ConfigEngineParts{svc.sessions.get()});
}
