// VtarDLL.so loaded as the service loads it, over SQLite databases in a folder of each test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/profile.h"
#include "platform/tests/test_folder.h"
#include "sdk/varn_tariff.h"

namespace {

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
        varn::platform::WriteProfileString(dir / "!Ruviveredor.so.ini", "Driver" + std::to_string(i), "DBNAME", dbname);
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
    for (uint32_t driver : {0u, 1u, 2u}) {
        SCOPED_TRACE(driver);
        int32_t err = 0;
        EXPECT_EQ(Status(driver, err), 1);
        EXPECT_EQ(err, VARN_TAR_ERR_DRIVER);
        VarnTarCall c = Call(1, 0);
        EXPECT_EQ(Send(driver, VARN_TAR_KIND_CALL_STARTED, &c, err), 1);
        EXPECT_EQ(err, VARN_TAR_ERR_DRIVER);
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

}  // namespace
