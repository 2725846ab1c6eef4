// The service as a real process against central-sim, with its tariff and recording libraries in
// the program folder: the tariff library configured by -T starts, hears the running notifications
// and is finished at shutdown; the sample IVR leaves one call detail record per call in SQLite; a
// scenario step records a file and plays it back through the recording library.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/tests/program_process.h"
#include "libs/tariff/tests/postgres_server.h"
#include "platform/profile.h"
#include "service_testing.h"

namespace varn::testing {
namespace {

// One query's rows, fields joined by "|"; nothing when the database cannot be read.
std::vector<std::string> Query(const std::string& db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 2000);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::string row;
                for (int i = 0; i < sqlite3_column_count(s); ++i) {
                    const unsigned char* t = sqlite3_column_text(s, i);
                    row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
                rows.push_back(row);
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return rows;
}

// A simulator script: the service's identity, the fragment time when given, and the channels.
std::string Script(std::initializer_list<int> channels, const std::string& fragment = {}) {
    std::string out = "\nset ownid 7\nset service 3\n";
    if (!fragment.empty()) out += "set fragment " + fragment + "\n";
    for (int c : channels)
        out += "channel " + std::to_string(c) + " type=ПА dir=двунапр name=\"Тел " + std::to_string(c) + "\"\n";
    return out;
}

class TariffService : public ::testing::Test {
protected:
    void SetUp() override {
        // No machine-wide tariff settings of this machine take part.
        env_["VARN_MACHINE_SETTINGS_DIR"] = folder / "machine";
        RunToEnd(folder, {"-T"}, env_);
        ASSERT_TRUE(platform::FileExists(folder / "!Ruviveredor.so.ini"));
        std::filesystem::create_directories(folder / "Scenarios");
    }
    void Run(const std::string& script) {
        ASSERT_TRUE(sim.Start(script));
        const std::string ini = folder / "RoruduzuvUdivozu.ini";
        platform::WriteProfileString(ini, "Server", "Name", "127.0.0.1:" + std::to_string(sim.Port()));
        configPort = EphemeralPort();
        platform::WriteProfileInt(ini, "Common", "ConfigIPPort", configPort);
        app = std::make_unique<Child>(folder, std::vector<std::string>{"-d"}, env_);
        ASSERT_TRUE(app->started());
    }
    void Expect(const std::string& line) {
        ASSERT_EQ(sim.Control(line), "OK") << line << "\n" << sim.Record() << folder.LogContent();
    }
    bool LogHas(const std::string& text) {
        return WaitFor([&] { return folder.LogContent().find(text) != std::string::npos; }, 20s);
    }
    void Stop() {
        app->Signal(SIGINT);
        ASSERT_EQ(app->Wait(), 0) << app->Output();
    }
    std::string Db() const { return folder / "Data/billing.db"; }
    // The sample IVR in the program folder, scenario 1 with these keys of its section.
    void UseIvr(std::initializer_list<std::pair<const char*, const char*>> keys) {
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", folder / "Scenarios/IVR.so");
        for (auto [key, value] : keys) platform::WriteProfileString(folder / "RoruduzuvUdivozu.ini", "Scenario.1", key, value);
    }

    ProgramFolder folder;
    std::map<std::string, std::string> env_;
    CentralSim sim;
    std::unique_ptr<Child> app;
    uint16_t configPort = 0;
};

TEST_F(TariffService, StartsWithTheLibraryThatMinusTConfiguredAndFinishesIt) {
    Run(Script({1}));
    Expect("expect register within 30s");
    Expect("expect msg 9/1 within 10s");
    Expect("expect msg 9/0 within 2s");
    Expect("expect msg 3 within 2s");
    Expect("expect msg 13/0 within 2s");
    ASSERT_TRUE(LogHas("[System] Ruviveredor INITIALIZATION OK")) << folder.LogContent();
    // The running notification right after the start: OwnId, ServiceNumber and -1, client kind 2.
    const std::string columns = "select state, value, flag, client_kind, service_id from service_status order by id";
    ASSERT_TRUE(WaitFor([&] { return !Query(Db(), columns).empty(); }, 10s));
    EXPECT_EQ(Query(Db(), columns), std::vector<std::string>{"3|-1|0|2|7"});

    Stop();
    // The last notification (-1, then the state value), then tarFinalize: the database was closed
    // cleanly, so its write-ahead log is gone.
    EXPECT_FALSE(platform::FileExists(Db() + "-wal"));  // looked at first: a reader makes one again
    EXPECT_EQ(Query(Db(), columns), (std::vector<std::string>{"3|-1|0|2|7", "-1|3|0|2|7"}));
    EXPECT_EQ(folder.LogContent().find("masterkey"), std::string::npos);
}

TEST_F(TariffService, ThreeIvrCallsLeaveThreeCallDetailRecords) {
    UseIvr({{"Name", "IVR.so|Greeting"}, {"GreetingPhrase", "1,1"}, {"Option1Phrase", "2"}, {"TimeoutPhrase", "4"},
            {"DigitTimeout", "1500"}});
    Run(Script({1, 2, 3}, "200ms"));
    Expect("expect register within 30s");
    Expect("expect msg 11 within 10s");
    // Call 1 presses 1 after the greeting, call 2 presses nothing, call 3 hangs up in it.
    Expect("caller 1 aon 4951110001");
    Expect("call 1 scenario 1 route Main");
    Expect("expect take 1 within 5s");
    Expect("expect cmConnectVoice 1 within 5s");
    Expect("wait 600ms");
    Expect("caller 1 dtmf 1");
    Expect("expect free 1 within 10s");
    Expect("caller 2 aon 4951110002");
    Expect("call 2 scenario 1 route Main");
    Expect("expect free 2 within 15s");
    Expect("caller 3 aon 4951110003");
    Expect("call 3 scenario 1 route Main");
    Expect("expect cmConnectVoice 3 within 5s");
    Expect("caller 3 hangup");
    Expect("expect free 3 within 5s");

    const std::string sql =
        "select node, calling, ended is not null, duration_ms, talk_ms, duration_ms >= talk_ms from cdr order by id";
    ASSERT_TRUE(WaitFor([&] {
        std::vector<std::string> rows = Query(Db(), sql);
        return rows.size() == 3 && rows[2].find("|1|") != std::string::npos;
    }, 10s)) << ::testing::PrintToString(Query(Db(), sql)) << folder.LogContent();
    // Every call ended normally (Q.850 cause 16), and the IVR heard that each record was written.
    EXPECT_EQ(Query(Db(), "select distinct cause from cdr"), std::vector<std::string>{"16"});
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(LogHas("call detail record " + std::to_string(i) + " (node " + std::to_string(i) + ", from \"495111000" +
                           std::to_string(i) + "\"")) << i;
    EXPECT_TRUE(LogHas("): written"));
    std::vector<std::string> rows = Query(Db(), "select node, calling, duration_ms, talk_ms from cdr order by id");
    ASSERT_EQ(rows.size(), 3u);
    auto field = [](const std::string& row, int i) {
        size_t at = 0;
        for (int k = 0; k < i; ++k) at = row.find('|', at) + 1;
        return row.substr(at, row.find('|', at) - at);
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i]);
        EXPECT_EQ(field(rows[i], 0), std::to_string(i + 1));
        EXPECT_EQ(field(rows[i], 1), "495111000" + std::to_string(i + 1));
        EXPECT_GE(std::stoi(field(rows[i], 2)), std::stoi(field(rows[i], 3)));
    }
    // Call 2 waited out the digit time-out after a 400 ms greeting; call 3 did not hear its end.
    EXPECT_GE(std::stoi(field(rows[1], 3)), 1500 + 400);
    EXPECT_LT(std::stoi(field(rows[2], 2)), std::stoi(field(rows[1], 2)));

    // The configuration clients see the driver's statistics: three calls written, none pending.
    ChildProcess cfg;
    ASSERT_TRUE(cfg.Start({std::string(VARN_DIST_DIR) + "/tools/udivozu-cfg", "--port", std::to_string(configPort),
                           "stats", "--count", "1"}));
    std::string line;
    ASSERT_TRUE(cfg.ReadLine(line, 10s));
    EXPECT_NE(line.find(" tariff=3 driver0=3/0 "), std::string::npos) << line;
    EXPECT_NE(line.find(" driver1=none "), std::string::npos) << line;
    cfg.Wait(10s);
    Stop();
}

// A driver whose database cannot be opened: the operator sees it failed (not an idle working one)
// and why; calls go on, each refused record is logged with its call; once the database can be
// opened the driver works by itself.
TEST_F(TariffService, ADriverThatCannotOpenIsShownFailedAndWorksOnceItCan) {
    UseIvr({{"Name", "IVR.so|Greeting"}, {"GreetingPhrase", "1"}, {"DigitTimeout", "500"}});
    const std::string blocker = folder / "blocked";
    ASSERT_TRUE(platform::ReplaceFile(blocker, "a file where the database's folder should be"));
    const std::string db = blocker + "/billing.db";
    platform::WriteProfileString(folder / "!Ruviveredor.so.ini", "Driver0", "DBNAME", db);
    Run(Script({1}, "100ms"));
    Expect("expect register within 30s");
    Expect("expect msg 11 within 10s");
    ASSERT_TRUE(LogHas("[System] Ruviveredor INITIALIZATION OK"));
    auto cfg = [&](std::vector<std::string> args) {
        ChildProcess tool;
        args.insert(args.begin(), {std::string(VARN_DIST_DIR) + "/tools/udivozu-cfg", "--port", std::to_string(configPort)});
        EXPECT_TRUE(tool.Start(args));
        tool.Wait(10s);
        return tool.Output();
    };
    EXPECT_NE(cfg({"stats", "--count", "1"}).find(" driver0=failed "), std::string::npos);
    const std::string status = cfg({"--json", "status"});
    EXPECT_NE(status.find("{\"driver\":0,\"state\":\"failed\""), std::string::npos) << status;
    const std::string libraryLog = folder / "Logs/VtarDLL.log";
    EXPECT_NE(platform::ReadWholeFile(libraryLog).value_or("").find("Driver0: cannot open " + db + ": cannot create the folder"),
              std::string::npos);

    Expect("caller 1 aon 4951110001");
    Expect("call 1 scenario 1 route Main");
    Expect("expect free 1 within 10s");
    EXPECT_TRUE(LogHas(": no call detail record, tariff result 1, error 0xF0000003")) << folder.LogContent();

    ASSERT_TRUE(platform::RemoveFile(blocker));
    ASSERT_TRUE(WaitFor([&] { return cfg({"stats", "--count", "1"}).find(" driver0=0/0 ") != std::string::npos; }, 20s));
    Expect("caller 1 aon 4951110002");
    Expect("call 1 scenario 1 route Main");
    Expect("expect free 1 within 10s");
    ASSERT_TRUE(WaitFor([&] { return Query(db, "select calling, cause from cdr") == std::vector<std::string>{"4951110002|16"}; },
                        10s))
        << folder.LogContent();
    EXPECT_NE(platform::ReadWholeFile(libraryLog).value_or("").find("Driver0: works again"), std::string::npos);
    Stop();
}

// The driver on a PostgreSQL server (one of the test's own): the IVR's calls land as rows there,
// each once, and the password given in the section appears in no log.
TEST_F(TariffService, IvrCallsLandInAPostgresDatabase) {
    if (PostgresServer::Programs().empty()) GTEST_SKIP() << "no PostgreSQL server installed (package postgresql): not run";
    PostgresServer server;
    const std::string password = "pw-" + std::to_string(getpid());
    ASSERT_TRUE(server.Create(folder / "", password)) << server.Why();
    ASSERT_TRUE(server.Sql("postgres", "CREATE DATABASE billing")) << server.Why();
    UseIvr({{"Name", "IVR.so|Greeting"}, {"GreetingPhrase", "1"}, {"DigitTimeout", "300"}});
    const std::string tariff = folder / "!Ruviveredor.so.ini";
    platform::WriteProfileString(tariff, "Driver0", "DBNAME",
                                 "postgres://127.0.0.1:" + std::to_string(server.Port()) + "/billing");
    platform::WriteProfileString(tariff, "Driver0", "USER", PostgresServer::kUser);
    platform::WriteProfileString(tariff, "Driver0", "Password", password);
    Run(Script({1, 2}, "100ms"));
    Expect("expect register within 30s");
    Expect("expect msg 11 within 10s");
    auto calls = [&](int from, int to) {
        for (int i = from; i <= to; ++i) {
            const std::string node = std::to_string(1 + i % 2);
            Expect("caller " + node + " aon 495222000" + std::to_string(i));
            Expect("call " + node + " scenario 1 route Main");
            Expect("expect free " + node + " within 10s");
        }
    };
    calls(1, 3);
    const std::string sql = "select calling, cause from cdr where ended is not null order by id";
    const std::vector<std::string> expected{"4952220001|16", "4952220002|16", "4952220003|16"};
    ASSERT_TRUE(WaitFor([&] { return server.Query("billing", sql) == expected; }, 10s))
        << ::testing::PrintToString(server.Query("billing", sql)) << folder.LogContent();

    // The server stopped between calls and started again: the calls go on; each call's record is
    // in the database once, or the IVR's log names it as not written.
    server.Stop();
    calls(4, 6);
    ASSERT_TRUE(server.Start()) << server.Why();
    const std::string libraryLog = folder / "Logs/VtarDLL.log";
    ASSERT_TRUE(WaitFor([&] {
        return platform::ReadWholeFile(libraryLog).value_or("").find("Driver0: works again") != std::string::npos;
    }, 20s)) << platform::ReadWholeFile(libraryLog).value_or("");
    calls(7, 9);
    ASSERT_TRUE(WaitFor([&] { return server.Query("billing", sql).size() >= 6; }, 10s));
    Stop();
    EXPECT_EQ(server.Query("billing", "select count(*) = count(distinct id), count(distinct calling) = count(*) from cdr"),
              std::vector<std::string>{"t|t"});
    // Calls outside the outage are all written; each one in it is written or has its line (a
    // record refused before it started names the session, one refused later names the call).
    const std::string log = folder.LogContent();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    size_t missing = 0, named = count(": no call detail record, tariff result 1");
    for (int i = 1; i <= 9; ++i) {
        const std::string calling = "495222000" + std::to_string(i);
        const bool written = server.Query("billing", "select cause from cdr where ended is not null and calling = '" +
                                                         calling + "'") == std::vector<std::string>{"16"};
        if (i < 4 || i > 6) EXPECT_TRUE(written) << i;
        else if (!written) ++missing, named += count("from \"" + calling + "\" to") > 0 ? 1 : 0;
    }
    EXPECT_LE(missing, named) << log;
    EXPECT_EQ(folder.LogContent().find(password), std::string::npos);
    EXPECT_EQ(platform::ReadWholeFile(folder / "Logs/VtarDLL.log").value_or("").find(password), std::string::npos);
}

TEST_F(TariffService, ARecordThenPlayStepMakesAFileOfTheRecordedLength) {
    std::filesystem::copy_file(std::string(VARN_ENGINE_TESTLIBS_DIR) + "engine_scenario.so",
                               folder / "Scenarios/engine_scenario.so");
    const std::string ini = folder / "RoruduzuvUdivozu.ini";
    const std::string wav = folder / "message.wav";
    platform::WriteProfileString(ini, "Scenario.1", "Name", "engine_scenario.so");
    platform::WriteProfileString(ini, "Scenario.1", "MediaFile", wav);
    platform::WriteProfileString(ini, "Scenario.1", "MediaRecordMs", "400");
    platform::WriteProfileString(ini, "Scenario.1", "EndOnRequest", "1");
    const std::string calls = folder / "scenario_calls.txt";
    env_["VARN_RECORDING_FILE"] = calls;
    Run(Script({4}));
    Expect("expect register within 30s");
    Expect("expect msg 11 within 10s");
    Expect("call 4 scenario 1 route Main");
    Expect("expect take 4 within 5s");

    // The four recording messages, in order: record started, stopped, play started, ended.
    auto codes = [&] {
        std::vector<std::string> out;
        const std::string text = platform::ReadWholeFile(calls).value_or("");
        for (size_t at = text.find("Code=0x1006"); at != std::string::npos; at = text.find("Code=0x1006", at + 1))
            out.push_back(text.substr(at + 5, 10));
        return out;
    };
    const std::vector<std::string> expected{"0x10060003", "0x10060004", "0x10060001", "0x10060002"};
    ASSERT_TRUE(WaitFor([&] { return codes().size() >= 4; }, 15s))
        << ::testing::PrintToString(codes()) << folder.LogContent();
    EXPECT_EQ(codes(), expected);
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 8000);
    // The record-stopped message: 20 bytes, the recorded milliseconds at 12 and frames at 16; the
    // file has exactly those frames. The timer may fire up to a tick (50 ms) early.
    const std::string text = platform::ReadWholeFile(calls).value_or("");
    const size_t at = text.find("Code=0x10060004\tRecord=");
    ASSERT_NE(at, std::string::npos);
    const std::string hex = text.substr(text.find("Record=", at) + 7, 40);
    auto le32 = [&](size_t offset) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | std::stoul(hex.substr((offset + i) * 2, 2), nullptr, 16);
        return static_cast<int32_t>(v);
    };
    EXPECT_EQ(le32(0), 20);
    EXPECT_EQ(le32(4), 4);
    const int32_t ms = le32(12), frames = le32(16);
    EXPECT_GE(ms, 400 - 50);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(frames, ms * 8);
    EXPECT_EQ(info.frames, frames);
    Stop();
}

TEST_F(TariffService, AReadOnlyDatabaseLeavesTheDriverNotAvailableAndTheCallsGoOn) {
    // A database that can only be read (as root the file's mode would not stop us writing).
    const std::string db = folder / "readonly.db";
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        sqlite3_exec(h, "create table t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    platform::WriteProfileString(folder / "!Ruviveredor.so.ini", "Driver0", "DBNAME", "file:" + db + "?mode=ro");
    UseIvr({{"Name", "IVR.so|Greeting"}, {"GreetingPhrase", "1"}});
    Run(Script({1}, "100ms"));
    Expect("expect register within 30s");
    Expect("expect msg 9/1 within 10s");  // the library is there: the service starts its work
    Expect("expect msg 11 within 10s");
    Expect("call 1 scenario 1 route Main");
    Expect("expect cmConnectVoice 1 within 5s");
    Expect("caller 1 dtmf 1");
    Expect("expect free 1 within 10s");
    // The driver keeps trying to open the database: not working (0xF0000003), not absent.
    ASSERT_TRUE(LogHas("IVR Greeting Ses=1: no call detail record, tariff result 1, error 0xF0000003"))
        << folder.LogContent();
    Stop();
    EXPECT_EQ(Query(db, "select name from sqlite_master where name = 'cdr'"), std::vector<std::string>{});
}

}  // namespace
}  // namespace varn::testing
