// VtarDLL.so loaded as the service loads it, over SQLite databases in a folder of each test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "libs/tariff/tests/postgres_server.h"
#include "platform/tests/test_folder.h"
#include "sdk/varn_tariff.h"

namespace {

using varn::testing::PostgresServer;

struct Answer {
    int32_t driver, number, kind;
    std::vector<uint8_t> record;
};
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Answer> g_answers;

VarnBool8 VARN_CALL Callback(int32_t a1, int32_t a2, int32_t kind, void* record, int32_t, int32_t, int32_t) {
    uint32_t size;
    std::memcpy(&size, record, 4);
    auto* p = static_cast<uint8_t*>(record);
    {
        std::lock_guard g(g_lock);
        g_answers.push_back({a1, a2, kind, std::vector<uint8_t>(p, p + size)});
    }
    g_changed.notify_all();
    return 1;
}

// One query's rows as text, fields joined by "|".
std::vector<std::string> Query(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                if (i) row += "|";
                const unsigned char* t = sqlite3_column_text(s, i);
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return rows;
}

void Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

class Vtar : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VARN_MACHINE_SETTINGS_DIR", dir.path().c_str(), 1);
        lib = varn::platform::DynamicLibrary::Open(std::string(VARN_DIST_DIR) + "/VtarDLL.so");
        ASSERT_TRUE(lib);
        init = lib->Entry<VarnTarInitializeFn>("tarInitialize");
        process = lib->Entry<VarnTarProcessMessageFn>("tarProcessMessage");
        finalize = lib->Entry<VarnTarFinalizeFn>("tarFinalize");
        statistic = lib->Entry<VarnTarGetDriverStatisticFn>("tarGetDriverStatistic");
        std::lock_guard g(g_lock);
        g_answers.clear();
    }
    void TearDown() override {
        int32_t err = 0;
        if (finalize) finalize(&err);
        unsetenv("VARN_MACHINE_SETTINGS_DIR");
    }
    void Driver(int i, const std::string& dbname) {
        varn::platform::WriteProfileString(dir / "!Ruviveredor.so.ini", "Common", "LOG", dir / "vtar.log");
        varn::platform::WriteProfileString(dir / "!Ruviveredor.so.ini", "Driver" + std::to_string(i), "DBNAME", dbname);
    }
    void DriverKey(int i, const std::string& key, const std::string& value) {
        varn::platform::WriteProfileString(dir / "!Ruviveredor.so.ini", "Driver" + std::to_string(i), key, value);
    }
    std::string LibraryLog() { return varn::platform::ReadWholeFile(dir / "vtar.log").value_or(""); }
    // Waits (bounded) until the answers so far satisfy the condition.
    bool WaitAnswers(const std::function<bool(const std::vector<Answer>&)>& done) {
        std::unique_lock g(g_lock);
        return g_changed.wait_for(g, std::chrono::seconds(20), [&] { return done(g_answers); });
    }
    // The driver status messages (kind 1) of a driver so far: true for "works", false for "failed".
    static std::vector<bool> States(const std::vector<Answer>& answers, int driver) {
        std::vector<bool> states;
        for (const Answer& a : answers) {
            if (a.kind != VARN_TAR_KIND_STATUS || a.driver != driver) continue;
            VarnTarHeader h;
            std::memcpy(&h, a.record.data(), sizeof h);
            states.push_back(h.Result == 0);
        }
        return states;
    }
    static std::vector<Answer> CallAnswers(const std::vector<Answer>& answers) {
        std::vector<Answer> calls;
        for (const Answer& a : answers)
            if (a.kind != VARN_TAR_KIND_STATUS) calls.push_back(a);
        return calls;
    }
    void Start() {
        int32_t err = -1;
        ASSERT_EQ(init(0, 2, Callback, &err), 0);
        EXPECT_EQ(err, 0);
    }
    int32_t Send(uint32_t driver, int32_t kind, void* record, int32_t& err, uint32_t number = 0) {
        return process(number, driver, kind, record, 0x7FFFFFFF, &err);
    }
    int32_t Status(uint32_t driver, int32_t& err) {
        VarnTarStatusNotify n{};
        n.Header.Size = sizeof n;
        n.State = 5;
        n.Value = -1;
        n.Time = 46000.25;
        n.ClientKind = 2;
        n.ServiceID = 77;
        return Send(driver, VARN_TAR_KIND_STATUS, &n, err);
    }
    // Waits (bounded) for that many answers.
    std::vector<Answer> Answers(size_t count) {
        std::unique_lock g(g_lock);
        g_changed.wait_for(g, std::chrono::seconds(10), [&] { return g_answers.size() >= count; });
        return g_answers;
    }
    static VarnTarCall Call(int32_t session, double time) {
        VarnTarCall c{};
        c.Header.Size = sizeof c;
        c.Header.SessionID = session;
        c.Node = 4;
        c.Time = time;
        std::strcpy(c.Calling, "4951234567");
        std::strcpy(c.Called, "100");
        return c;
    }

    varn::testing::TempFolder dir;
    std::unique_ptr<varn::platform::DynamicLibrary> lib;
    VarnTarInitializeFn init = nullptr;
    VarnTarProcessMessageFn process = nullptr;
    VarnTarFinalizeFn finalize = nullptr;
    VarnTarGetDriverStatisticFn statistic = nullptr;
};

TEST_F(Vtar, CallDetailRecordFromStartAnswerAndEnd) {
    const std::string db = dir / "Data/billing.db";  // its folder made on first open
    Driver(1, db);
    Start();
    int32_t err = -1;
    EXPECT_EQ(Status(1, err), 0);
    EXPECT_EQ(err, 0);

    const double t0 = 46000.5;  // OLE dates: answered 2 s and ended 12.5 s after the start
    VarnTarCall c = Call(7, t0);
    ASSERT_EQ(Send(1, VARN_TAR_KIND_CALL_STARTED, &c, err), 0);
    EXPECT_EQ(VARN_TAR_TRANID_DRIVER(c.Header.TranID), 1u);
    const uint32_t number = VARN_TAR_TRANID_NUMBER(c.Header.TranID);
    EXPECT_EQ(number, 1u);
    VarnTarCall a = Call(7, t0 + 2.0 / 86400);
    ASSERT_EQ(Send(1, VARN_TAR_KIND_CALL_ANSWERED, &a, err, number), 0);
    VarnTarCall e = Call(7, t0 + 12.5 / 86400);
    e.Cause = 16;
    ASSERT_EQ(Send(1, VARN_TAR_KIND_CALL_ENDED, &e, err, number), 0);

    std::vector<Answer> answers = Answers(3);
    ASSERT_EQ(answers.size(), 3u);
    const int32_t kinds[] = {VARN_TAR_KIND_CALL_STARTED, VARN_TAR_KIND_CALL_ANSWERED, VARN_TAR_KIND_CALL_ENDED};
    for (size_t i = 0; i < 3; ++i) {
        VarnTarHeader h;
        std::memcpy(&h, answers[i].record.data(), sizeof h);
        EXPECT_EQ(answers[i].kind, kinds[i]);
        EXPECT_EQ(answers[i].driver, 1);
        EXPECT_EQ(static_cast<uint32_t>(answers[i].number), number);
        EXPECT_EQ(h.SessionID, 7);
        EXPECT_EQ(h.Error, 0u);
        EXPECT_EQ(h.Result, 0);
    }
    EXPECT_EQ(Query(db, "select id, session, node, calling, called, started, answered, duration_ms, talk_ms, cause from cdr"),
              std::vector<std::string>{"1|7|4|4951234567|100|2025-12-09 12:00:00.000|2025-12-09 12:00:02.000|12500|10500|16"});
    EXPECT_EQ(Query(db, "select version from schema_version"), std::vector<std::string>{"1"});
    EXPECT_EQ(Query(db, "select time, state, value, flag, client_kind, service_id from service_status"),
              std::vector<std::string>{"2025-12-09 06:00:00.000|5|-1|0|2|77"});
    EXPECT_EQ(Query(db, "pragma journal_mode"), std::vector<std::string>{"wal"});

    VarnTarDriverStatistic s{};
    s.Size = sizeof s;
    ASSERT_EQ(statistic(1, &s, &err), 0);
    EXPECT_EQ(s.Written, 1);
    EXPECT_EQ(s.Pending, 0);
    EXPECT_EQ(s.Failed, 0);

    // After a restart the numbers go on from the database's last one.
    finalize(&err);
    Start();
    VarnTarCall next = Call(8, 0);
    ASSERT_EQ(Send(1, VARN_TAR_KIND_CALL_STARTED, &next, err), 0);
    EXPECT_EQ(VARN_TAR_TRANID_NUMBER(next.Header.TranID), 2u);
    // Ending a call twice, or one that does not exist, is answered with an error.
    ASSERT_EQ(Send(1, VARN_TAR_KIND_CALL_ENDED, &e, err, number), 0);
    ASSERT_EQ(Send(1, VARN_TAR_KIND_CALL_ANSWERED, &a, err, 99), 0);
    answers = Answers(6);
    ASSERT_EQ(answers.size(), 6u);
    for (size_t i : {4, 5}) {
        VarnTarHeader h;
        std::memcpy(&h, answers[i].record.data(), sizeof h);
        EXPECT_EQ(h.Error, static_cast<uint32_t>(VARN_TAR_ERR_CALL)) << i;
        EXPECT_EQ(h.Result, 1);
    }
}

TEST_F(Vtar, AccountsAuthoriseAndTopUp) {
    const std::string db = dir / "billing.db";
    Driver(0, db);
    Start();
    Exec(db, "insert into accounts(account, balance, rate) values('1234', 1000, 200)");
    auto account = [](const char* name, int64_t amount) {
        VarnTarAccount a{};
        a.Header.Size = sizeof a;
        a.Header.SessionID = 3;
        std::strcpy(a.Account, name);
        a.Amount = amount;
        return a;
    };
    int32_t err = 0;
    VarnTarAccount a = account("1234", 0);
    ASSERT_EQ(Send(0, VARN_TAR_KIND_AUTHORIZE, &a, err), 0);
    VarnTarAccount t = account("1234", 500);
    ASSERT_EQ(Send(0, VARN_TAR_KIND_TOP_UP, &t, err), 0);
    VarnTarAccount u = account("' or 1=1 --", 500);  // a name, never SQL
    ASSERT_EQ(Send(0, VARN_TAR_KIND_TOP_UP, &u, err), 0);
    std::vector<Answer> answers = Answers(3);
    ASSERT_EQ(answers.size(), 3u);
    VarnTarAccount r[3];
    for (int i = 0; i < 3; ++i) std::memcpy(&r[i], answers[i].record.data(), sizeof r[i]);
    EXPECT_EQ(r[0].Header.Error, 0u);
    EXPECT_EQ(r[0].Amount, 1000);
    EXPECT_EQ(r[0].Rate, 200);
    EXPECT_EQ(r[0].AllowedSeconds, 300);
    EXPECT_EQ(r[1].Amount, 1500);
    EXPECT_EQ(r[1].AllowedSeconds, 450);
    EXPECT_EQ(r[2].Header.Error, static_cast<uint32_t>(VARN_TAR_ERR_ACCOUNT));
    EXPECT_EQ(r[2].Header.Result, 1);
    EXPECT_EQ(Query(db, "select account, balance from accounts"), std::vector<std::string>{"1234|1500"});
}

TEST_F(Vtar, DriversThatCannotWorkAreNotAvailableAndNothingElseBreaks) {
    // Driver 0: a read-only database; 1: its folder cannot be made (a file in the way); 2: not
    // configured; 3: working.
    const std::string readOnly = dir / "ro.db";
    Exec(readOnly, "create table t(x)");
    Driver(0, "file:" + readOnly + "?mode=ro");
    varn::platform::WriteProfileString(dir / "file", "x", "y", "z");
    Driver(1, dir / "file/sub/billing.db");
    Driver(3, dir / "ok.db");
    Start();
    // A configured driver that cannot open is failed (not ready, and it keeps trying), one not
    // configured is not there; neither takes records nor shows as an idle working one.
    const struct {
        uint32_t driver;
        int32_t status, err;
    } cases[] = {{0, 2, VARN_TAR_ERR_DRIVER_FAILED}, {1, 2, VARN_TAR_ERR_DRIVER_FAILED}, {2, 1, VARN_TAR_ERR_DRIVER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        int32_t err = 0;
        EXPECT_EQ(Status(c.driver, err), c.status);
        EXPECT_EQ(err, c.err);
        VarnTarCall call = Call(1, 0);
        EXPECT_EQ(Send(c.driver, VARN_TAR_KIND_CALL_STARTED, &call, err), 1);
        EXPECT_EQ(err, c.err);
        VarnTarDriverStatistic s{};
        s.Size = sizeof s;
        EXPECT_EQ(statistic(static_cast<int32_t>(c.driver), &s, &err), 1);
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(Query(readOnly, "select name from sqlite_master where name = 'cdr'"), std::vector<std::string>{});

    // Garbage reaches no database: short records, unknown kinds, no record, no driver.
    int32_t err = 0;
    VarnTarCall c = Call(1, 0);
    c.Header.Size = sizeof c - 1;
    EXPECT_EQ(Send(3, VARN_TAR_KIND_CALL_STARTED, &c, err), 1);
    EXPECT_EQ(err, VARN_TAR_ERR_RECORD);
    c.Header.Size = sizeof c;
    EXPECT_EQ(Send(3, 0x7777, &c, err), 1);
    EXPECT_EQ(err, VARN_TAR_ERR_KIND);
    EXPECT_EQ(Send(3, VARN_TAR_KIND_CALL_STARTED, nullptr, err), 1);
    EXPECT_EQ(Send(15, VARN_TAR_KIND_CALL_STARTED, &c, err), 1);
    EXPECT_EQ(err, VARN_TAR_ERR_DRIVER);
    VarnTarDriverStatistic s{};
    s.Size = sizeof s;
    EXPECT_EQ(statistic(2, &s, &err), 1);
    EXPECT_EQ(statistic(-1, &s, &err), 0);
    s.Size = 8;
    EXPECT_EQ(statistic(-1, &s, &err), 1);
    EXPECT_EQ(Status(3, err), 0);
    EXPECT_EQ(Answers(0).size(), 0u);

    // Before initialisation nothing is accepted.
    finalize(&err);
    EXPECT_EQ(Status(3, err), 1);
    EXPECT_EQ(err, VARN_TAR_ERR_NOT_INITIALIZED);
}

// A fault of the database while calls go on: the driver reports it failed (callback, status
// answer, statistics, the library's log with the reason), refuses new records and keeps the ones
// it had; once the fault is gone it says so, writes them in their order and answers each.
struct Fault {
    const char* name;
    bool needsRoot;
    const char* reason;  // in the library's log line
};
void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

class VtarFault : public Vtar, public ::testing::WithParamInterface<Fault> {
protected:
    void TearDown() override {
        Vtar::TearDown();
        if (blocker) sqlite3_close(blocker);
        if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
    }
    // Makes the fault; false (skipped) when this machine cannot.
    bool Make(const std::string& db) {
        if (std::string(GetParam().name) == "locked") {
            // An administrator's transaction: a second connection holding the write lock.
            if (sqlite3_open(db.c_str(), &blocker) != SQLITE_OK) return false;
            return sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        // A full disk: fill the small file system the database is on.
        std::ofstream filler(mountPoint + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
        return true;
    }
    void Clear() {
        if (blocker) {
            sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(blocker);
            blocker = nullptr;
        } else {
            std::filesystem::remove(mountPoint + "/filler");
        }
    }
    // The folder of the database: for the full disk a small tmpfs of the test's own.
    bool Place() {
        mountPoint = dir / "disk";
        std::filesystem::create_directories(mountPoint);
        if (!GetParam().needsRoot) return true;
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        mounted = true;
        return true;
    }

    sqlite3* blocker = nullptr;
    std::string mountPoint;
    bool mounted = false;
};

TEST_P(VtarFault, DriverFailsKeepsItsRecordsAndWritesThemOnceTheDatabaseTakesThemAgain) {
    if (!Place()) GTEST_SKIP() << "a full disk needs a tmpfs mount, which needs root: not run";
    const std::string db = mountPoint + "/billing.db";
    Driver(0, db);
    DriverKey(0, "BusyTimeout", "1000");
    Start();
    int32_t err = 0;
    VarnTarDriverStatistic s{};
    s.Size = sizeof s;
    ASSERT_EQ(statistic(0, &s, &err), 0);
    ASSERT_TRUE(Make(db));

    // Calls started while the database cannot take them: each is taken (and kept) until the
    // driver has found out, refused after.
    std::vector<uint32_t> numbers;
    std::vector<int32_t> sessions;
    for (int32_t session : {11, 12, 13}) {
        VarnTarCall c = Call(session, 46000.5);
        if (Send(0, VARN_TAR_KIND_CALL_STARTED, &c, err) == 0) {
            numbers.push_back(VARN_TAR_TRANID_NUMBER(c.Header.TranID));
            sessions.push_back(session);
        } else {
            EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
        }
    }
    ASSERT_FALSE(numbers.empty());
    ASSERT_TRUE(WaitAnswers([](const std::vector<Answer>& a) { return States(a, 0) == std::vector<bool>{false}; }));
    EXPECT_EQ(CallAnswers(Answers(0)).size(), 0u) << "nothing answered before it is written";
    EXPECT_EQ(Status(0, err), 2);
    EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
    EXPECT_EQ(statistic(0, &s, &err), 1);
    EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
    EXPECT_EQ(s.Pending, static_cast<int32_t>(numbers.size()));
    VarnTarCall refused = Call(14, 46000.5);
    EXPECT_EQ(Send(0, VARN_TAR_KIND_CALL_STARTED, &refused, err), 1);
    EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
    const std::string log = LibraryLog();
    EXPECT_NE(log.find("Driver0: failed: "), std::string::npos) << log;
    EXPECT_NE(log.find(GetParam().reason), std::string::npos) << log;

    Clear();
    const size_t taken = numbers.size();
    ASSERT_TRUE(WaitAnswers([&](const std::vector<Answer>& a) { return CallAnswers(a).size() >= taken; }));
    std::vector<Answer> answers = Answers(0);
    EXPECT_EQ(States(answers, 0), (std::vector<bool>{false, true}));
    std::vector<Answer> calls = CallAnswers(answers);
    ASSERT_EQ(calls.size(), taken);
    std::vector<std::string> written;
    for (size_t i = 0; i < calls.size(); ++i) {
        VarnTarHeader h;
        std::memcpy(&h, calls[i].record.data(), sizeof h);
        EXPECT_EQ(static_cast<uint32_t>(calls[i].number), numbers[i]) << "in their order";
        EXPECT_EQ(h.Error, 0u);
        EXPECT_EQ(h.SessionID, sessions[i]);
        written.push_back(std::to_string(sessions[i]));
    }
    EXPECT_EQ(Query(db, "select session from cdr order by id"), written);
    EXPECT_EQ(statistic(0, &s, &err), 0);
    EXPECT_EQ(s.Pending, 0);
    EXPECT_EQ(Status(0, err), 0);
    EXPECT_NE(LibraryLog().find("Driver0: works again"), std::string::npos);
    // And it goes on taking records.
    VarnTarCall later = Call(15, 46000.5);
    EXPECT_EQ(Send(0, VARN_TAR_KIND_CALL_STARTED, &later, err), 0);
    EXPECT_TRUE(WaitAnswers([&](const std::vector<Answer>& a) { return CallAnswers(a).size() > taken; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, VtarFault,
                         ::testing::Values(Fault{"locked", false, "database is locked"},
                                           Fault{"full", true, "full"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vtar, DatabaseRemovedUnderTheDriverIsMadeAgain) {
    const std::string db = dir / "billing.db";
    Driver(0, db);
    Start();
    int32_t err = 0;
    VarnTarCall first = Call(1, 46000.5);
    ASSERT_EQ(Send(0, VARN_TAR_KIND_CALL_STARTED, &first, err), 0);
    ASSERT_EQ(Answers(1).size(), 1u);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    VarnTarCall second = Call(2, 46000.5);
    ASSERT_EQ(Send(0, VARN_TAR_KIND_CALL_STARTED, &second, err), 0);
    ASSERT_TRUE(WaitAnswers([](const std::vector<Answer>& a) { return CallAnswers(a).size() >= 2; }));
    VarnTarHeader h;
    std::memcpy(&h, CallAnswers(Answers(0))[1].record.data(), sizeof h);
    EXPECT_EQ(h.Error, 0u);
    EXPECT_EQ(Query(db, "select session from cdr"), std::vector<std::string>{"2"});
    EXPECT_EQ(Query(db, "select version from schema_version"), std::vector<std::string>{"1"});
}

// A process killed with records taken and not yet written: the next start writes every one of
// them, once, and leaves no spool behind.
TEST_F(Vtar, RecordsOfAKilledProcessAreWrittenAtTheNextStart) {
    const std::string db = dir / "billing.db";
    Driver(0, db);
    DriverKey(0, "BusyTimeout", "60000");
    constexpr int kCalls = 50;
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char go = 0;
        int32_t e = 0;
        init(0, 2, Callback, &e);
        (void)!write(toParent[1], "o", 1);  // opened
        (void)!read(toChild[0], &go, 1);     // the database is locked now
        for (int i = 0; i < kCalls; ++i) {
            VarnTarCall c = Call(100 + i, 46000.5);
            if (process(0, 0, VARN_TAR_KIND_CALL_STARTED, &c, 0x7FFFFFFF, &e) != 0) _exit(3);
            const uint32_t number = VARN_TAR_TRANID_NUMBER(c.Header.TranID);
            VarnTarCall end = Call(100 + i, 46000.5 + 1.0 / 86400);
            end.Cause = 16;
            if (process(number, 0, VARN_TAR_KIND_CALL_ENDED, &end, 0x7FFFFFFF, &e) != 0) _exit(4);
        }
        raise(SIGKILL);
        _exit(5);
    }
    char ready = 0;
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    sqlite3* blocker = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    EXPECT_EQ(Query(db, "select count(*) from cdr"), std::vector<std::string>{"0"}) << "nothing written before the kill";

    Start();
    EXPECT_EQ(Query(db, "select count(*), count(distinct session), min(session), max(session), count(ended), min(cause)"
                        " from cdr"),
              std::vector<std::string>{"50|50|100|149|50|16"});
    int32_t err = 0;
    VarnTarCall next = Call(7, 0);
    ASSERT_EQ(Send(0, VARN_TAR_KIND_CALL_STARTED, &next, err), 0);
    EXPECT_EQ(VARN_TAR_TRANID_NUMBER(next.Header.TranID), 51u) << "numbers go on after the ones written";
    finalize(&err);
    // Written once, even when a spool is read again (a kill between commit and removal).
    for (const auto& item : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(item.path().filename().string().find("billing.db-queue."), std::string::npos) << item.path();
    EXPECT_EQ(Query(db, "select count(*) from cdr"), std::vector<std::string>{"51"});
    EXPECT_NE(LibraryLog().find("Driver0: wrote 100 call detail record messages an earlier run had queued"),
              std::string::npos)
        << LibraryLog();
}

// ---- PostgreSQL: a server of the test's own ----

class VtarPostgres : public Vtar {
protected:
    void SetUp() override {
        Vtar::SetUp();
        if (PostgresServer::Programs().empty()) GTEST_SKIP() << "no PostgreSQL server installed (package postgresql): not run";
        ASSERT_TRUE(server.Create(dir.path(), kPassword)) << server.Why();
        ASSERT_TRUE(server.Sql("postgres", "CREATE DATABASE billing")) << server.Why();
    }
    void TearDown() override {
        Vtar::TearDown();  // the library first: its connection goes before the server
        server.Stop();
    }
    // Driver 0 on the server's database "billing", logged in with the section's password.
    void PgDriver(const std::string& password = kPassword) {
        Driver(0, server.Url("billing"));
        DriverKey(0, "USER", "not-this-one");  // the address names the user
        DriverKey(0, "Password", password);
        DriverKey(0, "SPOOL", dir / "spool/driver0-queue.");
    }
    // A whole call: started, answered, ended, each sent while the ones before were taken; how
    // many were taken (3: all).
    int CallParts(int32_t session, int32_t& err) {
        VarnTarCall c = Call(session, 46000.5);
        if (Send(0, VARN_TAR_KIND_CALL_STARTED, &c, err) != 0) return 0;
        const uint32_t number = VARN_TAR_TRANID_NUMBER(c.Header.TranID);
        VarnTarCall a = Call(session, 46000.5 + 1.0 / 86400);
        VarnTarCall e = Call(session, 46000.5 + 3.0 / 86400);
        e.Cause = 16;
        if (Send(0, VARN_TAR_KIND_CALL_ANSWERED, &a, err, number) != 0) return 1;
        return Send(0, VARN_TAR_KIND_CALL_ENDED, &e, err, number) == 0 ? 3 : 2;
    }
    bool CallThrough(int32_t session, int32_t& err) { return CallParts(session, err) == 3; }
    size_t Written(const std::vector<Answer>& answers) {
        size_t n = 0;
        for (const Answer& a : CallAnswers(answers)) {
            VarnTarHeader h;
            std::memcpy(&h, a.record.data(), sizeof h);
            n += h.Error == 0 ? 1 : 0;
        }
        return n;
    }

    static constexpr const char* kPassword = "s3cret-of-the-test";
    PostgresServer server;
};

TEST_F(VtarPostgres, RecordsLandAsRowsOnceAndSurviveTheServerStoppedAndStartedAgain) {
    PgDriver();
    Start();
    int32_t err = 0;
    ASSERT_EQ(Status(0, err), 0) << err << LibraryLog();
    for (int32_t session = 1; session <= 20; ++session) ASSERT_TRUE(CallThrough(session, err)) << err;
    ASSERT_TRUE(WaitAnswers([](const std::vector<Answer>& a) { return CallAnswers(a).size() >= 60; }));
    EXPECT_EQ(Written(Answers(0)), 60u);
    EXPECT_EQ(server.Query("billing", "select count(*), count(distinct id), min(duration_ms), max(talk_ms), min(cause)"
                                      " from cdr where ended is not null"),
              std::vector<std::string>{"20|20|3000|2000|16"});
    EXPECT_EQ(server.Query("billing", "select version from schema_version"), std::vector<std::string>{"1"});

    // The server goes away mid-load: what was taken stays queued, the driver says it failed, and
    // once the server is back everything taken is written, each call once.
    server.Stop();
    int taken = 20, started = 20;
    size_t messages = 60;
    for (int32_t session = 21; session <= 60; ++session) {
        const int parts = CallParts(session, err);
        messages += static_cast<size_t>(parts);
        started += parts > 0 ? 1 : 0;
        taken += parts == 3 ? 1 : 0;
        if (parts < 3) {
            EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
        }
    }
    ASSERT_TRUE(WaitAnswers([](const std::vector<Answer>& a) { return States(a, 0) == std::vector<bool>{false}; }));
    EXPECT_EQ(Status(0, err), 2);
    ASSERT_TRUE(server.Start()) << server.Why();
    ASSERT_TRUE(WaitAnswers([](const std::vector<Answer>& a) { return States(a, 0) == std::vector<bool>{false, true}; }))
        << LibraryLog();
    ASSERT_TRUE(WaitAnswers([&](const std::vector<Answer>& a) { return CallAnswers(a).size() >= messages; }));
    EXPECT_EQ(Written(Answers(0)), messages);
    EXPECT_EQ(server.Query("billing", "select count(*), count(distinct id), count(distinct session) from cdr where ended is not null"),
              std::vector<std::string>{std::to_string(taken) + "|" + std::to_string(taken) + "|" + std::to_string(taken)});
    EXPECT_EQ(server.Query("billing", "select count(*), count(distinct id) from cdr"),
              std::vector<std::string>{std::to_string(started) + "|" + std::to_string(started)});
    const std::string log = LibraryLog();
    EXPECT_NE(log.find("Driver0: failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("Driver0: works again"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

// Two processes writing into one database at once get numbers of their own: no call is lost to
// another's number, none written twice.
TEST_F(VtarPostgres, TwoInstancesShareOneDatabase) {
    PgDriver();
    constexpr int kCalls = 100;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own spool; the same database.
        DriverKey(0, "SPOOL", dir / "spool-child/driver0-queue.");
        int32_t e = 0;
        if (init(0, 2, Callback, &e) != 0) _exit(2);
        for (int i = 0; i < kCalls; ++i)
            if (!CallThrough(1000 + i, e)) _exit(3);
        finalize(&e);  // writes what it holds
        _exit(0);
    }
    Start();
    int32_t err = 0;
    int taken = 0;
    for (int i = 0; i < kCalls; ++i) taken += CallThrough(2000 + i, err) ? 1 : 0;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << LibraryLog();
    ASSERT_TRUE(WaitAnswers([&](const std::vector<Answer>& a) { return CallAnswers(a).size() >= size_t(taken) * 3; }));
    EXPECT_EQ(taken, kCalls);
    EXPECT_EQ(server.Query("billing", "select count(*), count(distinct id), count(ended) from cdr"),
              std::vector<std::string>{"200|200|200"});
}

// Numbers come from the database in blocks; calls that go on while the writer is held up (here
// by a table lock of another connection) get none refused for want of a number.
TEST_F(VtarPostgres, CallsWhileTheWriterIsHeldUpNeverRunOutOfNumbers) {
    PgDriver();
    Start();
    int32_t err = 0;
    ASSERT_EQ(Status(0, err), 0);
    PGconn* blocker = PQconnectdb(("host=" + dir.path() + "pg port=" + std::to_string(server.Port()) +
                                   " user=" + PostgresServer::kUser + " dbname=billing").c_str());
    ASSERT_EQ(PQstatus(blocker), CONNECTION_OK) << PQerrorMessage(blocker);
    PQclear(PQexec(blocker, "BEGIN"));
    PGresult* locked = PQexec(blocker, "LOCK TABLE cdr IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
    PQclear(locked);
    constexpr int kCalls = 45000;
    int refused = 0;
    for (int i = 0; i < kCalls; ++i) {
        VarnTarCall c = Call(i + 1, 46000.5);
        if (Send(0, VARN_TAR_KIND_CALL_STARTED, &c, err) != 0) ++refused;
    }
    EXPECT_EQ(refused, 0) << err;
    PQclear(PQexec(blocker, "COMMIT"));
    PQfinish(blocker);
    // No driver status comes in between: every answer is a call's (counted, not copied, per wake).
    ASSERT_TRUE(WaitAnswers([&](const std::vector<Answer>& a) { return a.size() >= size_t(kCalls - refused); }));
    EXPECT_EQ(CallAnswers(Answers(0)).size(), size_t(kCalls - refused));
    EXPECT_EQ(server.Query("billing", "select count(*), count(distinct id) from cdr"),
              std::vector<std::string>{std::to_string(kCalls - refused) + "|" + std::to_string(kCalls - refused)});
}

// A password written into the address itself logs in, and is shown nowhere.
TEST_F(VtarPostgres, APasswordInTheAddressLogsInAndIsNeverLogged) {
    Driver(0, "postgresql://" + std::string(PostgresServer::kUser) + ":" + kPassword + "@127.0.0.1:" +
                  std::to_string(server.Port()) + "/billing?application_name=vtar&password=" + kPassword);
    DriverKey(0, "SPOOL", dir / "spool/driver0-queue.");
    Start();
    int32_t err = 0;
    EXPECT_EQ(Status(0, err), 0) << LibraryLog();
    const std::string log = LibraryLog();
    EXPECT_NE(log.find("Driver0: opened postgresql://varn:***@127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("&password=***"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

// A login the server refuses, and tables altered by hand to an older shape: the driver is failed
// with the reason in the library's log (never the password), takes no record, writes nothing.
TEST_F(VtarPostgres, AWrongPasswordOrAnOlderTableLeavesTheDriverFailedWithTheReason) {
    struct Case {
        const char* name;
        std::string password;
        const char* alter;
        const char* reason;
    } cases[] = {
        {"wrong password", "not-the-password", nullptr, "password authentication failed"},
        {"older table", kPassword, "ALTER TABLE cdr DROP COLUMN cause",
         "the column cdr.cause is missing: the tables do not have the schema version 1"},
    };
    // The tables made once with the right login.
    PgDriver();
    Start();
    int32_t err = 0;
    ASSERT_EQ(Status(0, err), 0) << LibraryLog();
    finalize(&err);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.alter) {
            ASSERT_TRUE(server.Sql("billing", c.alter)) << server.Why();
        }
        std::filesystem::remove(dir / "vtar.log");
        PgDriver(c.password);
        Start();
        EXPECT_EQ(Status(0, err), 2);
        EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
        VarnTarCall call = Call(1, 0);
        EXPECT_EQ(Send(0, VARN_TAR_KIND_CALL_STARTED, &call, err), 1);
        EXPECT_EQ(err, VARN_TAR_ERR_DRIVER_FAILED);
        const std::string log = LibraryLog();
        EXPECT_NE(log.find("Driver0: cannot open " + server.Url("billing") + ": "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find(c.password), std::string::npos) << log;
        EXPECT_EQ(server.Query("billing", "select count(*) from cdr"), std::vector<std::string>{"0"});
        finalize(&err);
    }
}

}  // namespace
