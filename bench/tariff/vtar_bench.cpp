// Call detail record writes per second: through tarProcessMessage of VtarDLL.so (queued, written by
// the driver's thread in batches, the time including the wait until all are written) against the
// same insert made directly and synchronously on the caller's thread, as a library without a
// writer would do inside tarProcessMessage. And the driver itself with each combination of its
// durability settings: synchronous=FULL (a commit on the disk before it is answered) and the spool
// (records kept in a file as they are queued), against NORMAL without a spool, as it was before.
// Each counts the records answered with an error or refused ("errors", 0 when all is well). The
// same two driver runs against a PostgreSQL server of the bench's own (fsync on), when one is
// installed.
//
//   build/bench/vtar_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "libs/tariff/tariff_driver.h"
#include "libs/tariff/tests/postgres_server.h"
#include "platform/dynamic_library.h"
#include "platform/profile.h"
#include "sdk/varn_tariff.h"

namespace {

std::string TempFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "vtar_bench_XXXXXX").string();
    return std::string(mkdtemp(t.data())) + "/";
}

VarnBool8 VARN_CALL Ignore(int32_t, int32_t, int32_t, void*, int32_t, int32_t, int32_t) { return 1; }

VarnTarCall Call() {
    VarnTarCall c{};
    c.Header.Size = sizeof c;
    c.Header.SessionID = 1;
    c.Node = 3;
    c.Time = 46000.5;
    std::strcpy(c.Calling, "4951234567");
    std::strcpy(c.Called, "100");
    return c;
}

void BM_CdrThroughWriterThread(benchmark::State& state) {
    const std::string dir = TempFolder();
    setenv("VARN_MACHINE_SETTINGS_DIR", dir.c_str(), 1);
    varn::platform::WriteProfileString(dir + "!Ruviveredor.so.ini", "Driver0", "DBNAME", dir + "billing.db");
    auto lib = varn::platform::DynamicLibrary::Open(std::string(VARN_DIST_DIR) + "/VtarDLL.so");
    auto init = lib->Entry<VarnTarInitializeFn>("tarInitialize");
    auto process = lib->Entry<VarnTarProcessMessageFn>("tarProcessMessage");
    auto statistic = lib->Entry<VarnTarGetDriverStatisticFn>("tarGetDriverStatistic");
    auto finalize = lib->Entry<VarnTarFinalizeFn>("tarFinalize");
    int32_t err = 0;
    init(0, 2, Ignore, &err);
    int64_t written = 0;
    for (auto _ : state) {
        VarnTarCall c = Call();
        // A full queue: the writer is behind; wait for room rather than count a refusal.
        while (process(0, 0, VARN_TAR_KIND_CALL_STARTED, &c, 0x7FFFFFFF, &err) != 0 && err == VARN_TAR_ERR_QUEUE_FULL)
            std::this_thread::yield();
        ++written;
    }
    VarnTarDriverStatistic s{};
    s.Size = sizeof s;
    do {
        statistic(0, &s, &err);
        if (s.Pending) std::this_thread::yield();
    } while (s.Pending > 0);
    state.SetItemsProcessed(written);
    finalize(&err);
    std::filesystem::remove_all(dir);
    unsetenv("VARN_MACHINE_SETTINGS_DIR");
}
BENCHMARK(BM_CdrThroughWriterThread)->UseRealTime();

// One server for the whole run, made on first use; "" when none can run here.
std::string PostgresDatabase() {
    static varn::testing::PostgresServer server;
    static const std::string url = [] {
        if (varn::testing::PostgresServer::Programs().empty()) return std::string();
        const std::string dir = TempFolder();
        server.SetFsync(true);
        if (!server.Create(dir, "bench") || !server.Sql("postgres", "CREATE DATABASE billing")) return std::string();
        return server.Url("billing");
    }();
    return url;
}

// One driver of a benchmark's run, from its arguments: synchronous=FULL, spool, and 1 to write
// into PostgreSQL (its commits are always durable; the first argument does not matter there).
// Counts the answers and those with an error.
struct DriverRun {
    explicit DriverRun(benchmark::State& state) : dir(TempFolder()) {
        vtar::DriverOptions options;
        options.FullSync = state.range(0) != 0;
        options.Spool = state.range(1) != 0;
        std::string name = dir + "billing.db";
        if (state.range(2) != 0) {
            name = PostgresDatabase();
            options.Password = "bench";
            options.SpoolBase = dir + "queue.";
        }
        driver = std::make_unique<vtar::TariffDriver>(
            name, options,
            [this](int32_t, uint32_t, std::vector<uint8_t>& record) {
                VarnTarHeader h;
                std::memcpy(&h, record.data(), sizeof h);
                if (h.Error != 0) ++errors;
                ++answered;
            },
            nullptr, nullptr);
        if (name.empty()) state.SkipWithError("no PostgreSQL server can run here");
        else if (!driver->Open()) state.SkipWithError(driver->Error().c_str());
        else ready = true;
    }
    ~DriverRun() {
        driver.reset();
        std::filesystem::remove_all(dir);
    }
    // Queues one call's start record; on a full queue waits for room when `waitForRoom`. A record
    // refused counts as an error.
    bool Send(bool waitForRoom) {
        VarnTarCall c = Call();
        int32_t err = 0;
        while (!driver->Queue(VARN_TAR_KIND_CALL_STARTED, driver->NewCallNumber(), &c, sizeof c, err)) {
            if (!waitForRoom || err != VARN_TAR_ERR_QUEUE_FULL) {
                ++errors;
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    const std::string dir;
    std::atomic<int64_t> answered{0}, errors{0};
    std::unique_ptr<vtar::TariffDriver> driver;
    bool ready = false;
};

// As fast as the caller can queue: the writer batches whatever has come meanwhile.
void BM_CdrThroughDriver(benchmark::State& state) {
    DriverRun run(state);
    if (!run.ready) return;
    int64_t sent = 0;
    for (auto _ : state) {
        run.Send(true);  // one refused is among the errors the wait below counts
        ++sent;
    }
    while (run.answered.load() + run.errors.load() < sent && run.driver->Working()) std::this_thread::yield();
    state.SetItemsProcessed(sent);
    state.counters["errors"] =
        static_cast<double>(run.errors.load() + (sent - run.answered.load() - run.errors.load()));
}
BENCHMARK(BM_CdrThroughDriver)
    ->ArgNames({"full", "spool", "pg"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->UseRealTime();

// One record at a time, each waited for until it is answered: the latency a session sees at the
// end of a call on an idle driver, where a commit holds one record and the sync is not shared.
void BM_CdrOneAtATimeThroughDriver(benchmark::State& state) {
    DriverRun run(state);
    if (!run.ready) return;
    int64_t sent = 0;
    for (auto _ : state) {
        if (!run.Send(false)) continue;
        ++sent;
        while (run.answered.load() < sent && run.driver->Working()) std::this_thread::yield();
    }
    state.SetItemsProcessed(sent);
    state.counters["errors"] = static_cast<double>(run.errors.load() + (sent - run.answered.load()));
}
BENCHMARK(BM_CdrOneAtATimeThroughDriver)
    ->ArgNames({"full", "spool", "pg"})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->UseRealTime();

void BM_CdrDirectSynchronousInsert(benchmark::State& state) {
    const std::string dir = TempFolder();
    sqlite3* db = nullptr;
    sqlite3_open((dir + "billing.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE cdr(id INTEGER PRIMARY KEY, session INTEGER NOT NULL, node INTEGER NOT NULL,"
                     " calling TEXT NOT NULL, called TEXT NOT NULL, started TEXT NOT NULL, answered TEXT, ended TEXT,"
                     " duration_ms INTEGER, talk_ms INTEGER, cause INTEGER, started_at REAL NOT NULL, answered_at REAL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO cdr(id, session, node, calling, called, started, started_at)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       -1, &insert, nullptr);
    int64_t id = 0;
    for (auto _ : state) {
        VarnTarCall c = Call();
        sqlite3_bind_int64(insert, 1, ++id);
        sqlite3_bind_int(insert, 2, c.Header.SessionID);
        sqlite3_bind_int(insert, 3, c.Node);
        sqlite3_bind_text(insert, 4, c.Calling, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, c.Called, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, "2025-12-09 12:00:00.000", -1, SQLITE_STATIC);
        sqlite3_bind_double(insert, 7, c.Time);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    state.SetItemsProcessed(id);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CdrDirectSynchronousInsert)->UseRealTime();

}  // namespace
