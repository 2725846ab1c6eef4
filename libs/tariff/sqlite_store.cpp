// The SQLite store: one database file in WAL mode (readers on the side never block the writer).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "libs/tariff/cdr_store.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "sdk/varn_tariff.h"

namespace vtar {

namespace {

// Run at each Connect; IF NOT EXISTS leaves existing tables and their rows as they are. Times are
// held twice: as text, and for start and answer also as day numbers from which the durations are
// computed.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cdr("
    " id INTEGER PRIMARY KEY,"      // the call's transaction number
    " session INTEGER NOT NULL, node INTEGER NOT NULL,"
    " calling TEXT NOT NULL, called TEXT NOT NULL,"
    " started TEXT NOT NULL, answered TEXT, ended TEXT,"
    " duration_ms INTEGER, talk_ms INTEGER, cause INTEGER,"
    " started_at REAL NOT NULL, answered_at REAL);"  // OLE Automation dates
    "CREATE TABLE IF NOT EXISTS service_status("  // the service's running notifications
    " id INTEGER PRIMARY KEY, time TEXT NOT NULL, state INTEGER NOT NULL, value INTEGER NOT NULL,"
    " flag INTEGER NOT NULL, client_kind INTEGER NOT NULL, service_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS accounts("
    " account TEXT PRIMARY KEY,"
    " balance INTEGER NOT NULL DEFAULT 0,"  // hundredths
    " rate INTEGER NOT NULL DEFAULT 100);";  // hundredths per minute

// SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass temporaries such as TimeText's
// result, which are gone before the statement is stepped.
void BindText(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// A statement refused for the record's sake, not the database's: answered with an error, the
// rest of the batch goes on.
bool RecordsFault(int rc) {
    // The low byte of an extended code is the primary one: 2067, a unique constraint, gives 19,
    // SQLITE_CONSTRAINT.
    const int primary = rc & 0xFF;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
           primary == SQLITE_RANGE;
}

// Runs a prepared statement to its end (and resets it); SQLITE_DONE or the error.
int Step(sqlite3_stmt* s) {
    // Rows are thrown away, so this suits the writing statements; the SELECTs are stepped by hand.
    // The code is taken before the reset, and clearing the bindings keeps one record's values from
    // reaching the next.
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc;
}

class SqliteStore final : public CdrStore {
public:
    void SetError(const std::string& why) { error_ = why; }
    explicit SqliteStore(const StoreSettings& settings) : name_(settings.Name), settings_(settings) {}
    ~SqliteStore() override { Close(); }
    bool Connect() override;
    void Close() override;
    bool Connected() const override { return db_ != nullptr; }
    bool Lost() const override;
    // IMMEDIATE takes the write lock at once, so a database busy with another writer fails here
    // and not halfway through a batch.
    bool Begin() override { return Exec("BEGIN IMMEDIATE"); }
    int32_t Write(Job& job) override;
    bool Commit() override { return Exec("COMMIT"); }
    // A failing ROLLBACK, for instance when SQLite has already ended the transaction, would
    // overwrite the error that led here, so that one is put back.
    void Rollback() override {
        const std::string why = error_;
        Exec("ROLLBACK");
        error_ = why;
    }
    bool ReserveNumbers(uint32_t& first, uint32_t& count) override;
    std::string Shown() const override { return name_; }
    // An empty base tells TariffDriver::Open to run without a spool, as these names are not plain
    // paths that files could be put beside.
    std::string SpoolBase() const override { return Uri() ? std::string() : name_ + "-queue."; }

private:
    bool Uri() const { return name_.rfind("file:", 0) == 0 || name_ == ":memory:"; }
    bool Setup();
    bool Exec(const char* sql);
    bool Prepare(sqlite3_stmt*& stmt, const char* sql);
    int32_t StepFailed(int rc);
    int32_t WriteCall(Job& job);
    int32_t WriteAccount(Job& job);
    int32_t WriteStatus(Job& job);

    const std::string name_;
    const StoreSettings settings_;
    sqlite3* db_ = nullptr;
    // Filled in by Connect and compared by Lost.
    uint64_t device_ = 0, inode_ = 0;  // of the open database file
    sqlite3_stmt* insertCall_ = nullptr;
    sqlite3_stmt* answerCall_ = nullptr;
    sqlite3_stmt* endCall_ = nullptr;
    sqlite3_stmt* insertStatus_ = nullptr;
    sqlite3_stmt* selectAccount_ = nullptr;
    sqlite3_stmt* topUpAccount_ = nullptr;
    sqlite3_stmt* maxNumber_ = nullptr;
};

// SQLite may leave the message null, for example when memory runs out; the connection's own text
// is used then, and sqlite3_free accepts null.
bool SqliteStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    SetError(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
}

// The persistent flag tells SQLite that the statement will be kept for long. On failure stmt is
// null, which Close can finalize without harm.
bool SqliteStore::Prepare(sqlite3_stmt*& stmt, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK) return true;
    SetError(sqlite3_errmsg(db_));
    return false;
}

// Opens the file, sets it up, then notes which file it is. A failure in the open or the setup goes
// through Close, so Connected is true only after a complete connect.
bool SqliteStore::Connect() {
    const bool uri = Uri();
    if (!uri) {
        const std::string folder = varn::platform::FolderOf(name_);
        if (!folder.empty() && !varn::platform::CreateFolders(folder)) {
            SetError("cannot create the folder " + folder);
            return false;
        }
    }
    // NOMUTEX leaves out SQLite's own locking of the connection, so one thread at a time may use
    // it. The driver connects before its writer thread starts, and closes after joining it.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(name_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the error text and has to be
        // closed.
        SetError(db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    if (!Setup()) {
        Close();
        return false;
    }
    struct stat st {};
    if (!uri && ::stat(name_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    return true;
}

// An open handle goes on working after its file is deleted or replaced, and the writes would land
// in a file nobody can find. Comparing device and inode with those at the path shows this: a copy
// moved into place has another inode.
bool SqliteStore::Lost() const {
    if (Uri()) return false;
    struct stat st {};
    return ::stat(name_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
}

bool SqliteStore::ReserveNumbers(uint32_t& first, uint32_t& count) {
    // One connection writes this file: every number above the last one in it is free.
    const int rc = sqlite3_step(maxNumber_);
    const bool ok = rc == SQLITE_ROW;
    // With 41 as the highest id, first is 42 and count 4294967253, so the range ends before
    // 4294967295. An empty table gives 0 and thus first 1, which keeps 0 free as the driver's sign
    // for no number.
    if (ok) first = static_cast<uint32_t>(sqlite3_column_int64(maxNumber_, 0)) + 1;
    else SetError(sqlite3_errmsg(db_));
    // A SELECT left on its row would keep a read transaction open.
    sqlite3_reset(maxNumber_);
    count = 0xFFFFFFFFu - first;
    return ok;
}

// Checks that the database can be written, sets the journal and sync modes, creates or checks the
// schema in one transaction, and prepares the statements last because they need the tables.
bool SqliteStore::Setup() {
    sqlite3_busy_timeout(db_, settings_.BusyTimeoutMs);
    // SQLite may open a write-protected file read-only although writing was asked for, so a
    // successful open proves nothing.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        SetError("the database is read-only");
        return false;
    }
    // WAL: readers (sqlite3 on the side) never block the writer. FULL: a commit is on the disk
    // before the records in it are answered as written.
    sqlite3_stmt* mode = nullptr;
    if (!Prepare(mode, "PRAGMA journal_mode=WAL")) return false;
    const int rc = sqlite3_step(mode);
    const bool wal = rc == SQLITE_ROW &&
                     sqlite3_strnicmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal", 3) == 0;
    if (rc != SQLITE_ROW) SetError(sqlite3_errmsg(db_));
    sqlite3_finalize(mode);
    if (!wal) {
        if (rc == SQLITE_ROW) SetError("the database cannot be switched to WAL");
        return false;
    }
    // The synchronous setting cannot be changed inside a transaction, so it comes before BEGIN.
    // The write lock then keeps two starting processes from both adding the version row.
    if (!Exec(settings_.FullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL") ||
        !Exec("BEGIN IMMEDIATE"))
        return false;
    if (!Exec(kSchema)) {
        Exec("ROLLBACK");
        return false;
    }
    sqlite3_stmt* s = nullptr;
    int32_t version = -1;
    bool ok = Prepare(s, "SELECT max(version) FROM schema_version");
    // max over an empty table still returns one row, holding NULL; version then stays -1 and marks
    // a new database.
    if (ok && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (ok && version < 0) ok = Exec("INSERT INTO schema_version(version) VALUES(1)");
    // An older version passes unchanged; a newer one is refused, since its tables may not suit the
    // statements below.
    if (ok && version > kSchemaVersion) {
        SetError("the database has schema version " + std::to_string(version) + ", newer than this library's");
        ok = false;
    }
    if (!ok || !Exec("COMMIT")) {
        // Kept aside because the ROLLBACK may fail as well and replace the reason.
        const std::string why = Error();
        Exec("ROLLBACK");
        SetError(why);
        return false;
    }
    // The start is written once however often it is given: a spool may hold it after its commit.
    return Prepare(insertCall_,
                   "INSERT OR IGNORE INTO cdr(id, session, node, calling, called, started, started_at)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)") &&
           Prepare(answerCall_,
                   "UPDATE cdr SET answered = coalesce(answered, ?1), answered_at = coalesce(answered_at, ?2)"
                   " WHERE id = ?3 AND ended IS NULL") &&
           Prepare(endCall_,
                   "UPDATE cdr SET ended = ?1, cause = ?2,"
                   " duration_ms = CAST(round((?3 - started_at) * 86400000) AS INTEGER),"
                   " talk_ms = CASE WHEN answered_at IS NULL THEN 0"
                   "  ELSE CAST(round((?3 - answered_at) * 86400000) AS INTEGER) END"
                   " WHERE id = ?4 AND ended IS NULL") &&
           Prepare(insertStatus_,
                   "INSERT INTO service_status(time, state, value, flag, client_kind, service_id)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6)") &&
           Prepare(selectAccount_, "SELECT balance, rate FROM accounts WHERE account = ?1") &&
           Prepare(topUpAccount_, "UPDATE accounts SET balance = balance + ?1 WHERE account = ?2") &&
           Prepare(maxNumber_, "SELECT coalesce(max(id), 0) FROM cdr");
}

// Works after a setup that stopped halfway and when called twice, as finalizing null does nothing.
// Statements go first because they belong to the connection.
void SqliteStore::Close() {
    for (sqlite3_stmt** s : {&insertCall_, &answerCall_, &endCall_, &insertStatus_, &selectAccount_, &topUpAccount_, &maxNumber_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

int32_t SqliteStore::Write(Job& job) {
    switch (job.Kind) {
    case VARN_TAR_KIND_STATUS:
        return WriteStatus(job);
    case VARN_TAR_KIND_CALL_STARTED:
    case VARN_TAR_KIND_CALL_ANSWERED:
    case VARN_TAR_KIND_CALL_ENDED:
        return WriteCall(job);
    // Kinds that are neither status nor call are handled as account requests, so a new kind needs
    // its own case above.
    default:
        return WriteAccount(job);
    }
}

// A failed step: -1 when the database failed, the record's error when the record was at fault.
int32_t SqliteStore::StepFailed(int rc) {
    SetError(sqlite3_errmsg(db_));
    // A constraint error undoes just its own statement and leaves the transaction open, so the
    // driver can go on with the batch.
    return RecordsFault(rc) ? VARN_TAR_ERR_DATABASE : kDatabaseFailed;
}

// The job's number is the row id that ties start, answer and end together. The record must hold at
// least sizeof(VarnTarCall) bytes; TariffDriver::WriteLeftOver checks this for spooled ones.
int32_t SqliteStore::WriteCall(Job& job) {
    VarnTarCall c;
    std::memcpy(&c, job.Record.data(), sizeof c);
    int rc;
    sqlite3_stmt* s;
    if (job.Kind == VARN_TAR_KIND_CALL_STARTED) {
        s = insertCall_;
        sqlite3_bind_int64(s, 1, job.Number);
        sqlite3_bind_int(s, 2, c.Header.SessionID);
        sqlite3_bind_int(s, 3, c.Node);
        BindText(s, 4, Field(c.Calling, sizeof c.Calling));
        BindText(s, 5, Field(c.Called, sizeof c.Called));
        BindText(s, 6, TimeText(c.Time));
        sqlite3_bind_double(s, 7, c.Time);
    } else if (job.Kind == VARN_TAR_KIND_CALL_ANSWERED) {
        // The statement keeps an answer time already stored and skips calls that have ended, so a
        // repeated answer changes no stored time.
        s = answerCall_;
        BindText(s, 1, TimeText(c.Time));
        sqlite3_bind_double(s, 2, c.Time);
        sqlite3_bind_int64(s, 3, job.Number);
    } else {
        // Times count in days, so a difference is multiplied by 86400000 to get milliseconds: 0.25
        // days gives 21600000. Rounding removes the floating point remainder. A call without an
        // answer gets talk time 0.
        s = endCall_;
        BindText(s, 1, TimeText(c.Time));
        sqlite3_bind_int(s, 2, c.Cause);
        sqlite3_bind_double(s, 3, c.Time);
        sqlite3_bind_int64(s, 4, job.Number);
    }
    rc = Step(s);
    if (rc != SQLITE_DONE) return StepFailed(rc);
    // No changed row means that the call is unknown or already ended. A start is left out of this
    // test, because a repeated one is ignored by its INSERT and still counts as written.
    if (job.Kind != VARN_TAR_KIND_CALL_STARTED && sqlite3_changes(db_) == 0) return VARN_TAR_ERR_CALL;
    return 0;
}

// SQLite assigns the id, so writing the same notification twice gives two rows. The driver does
// not spool this kind.
int32_t SqliteStore::WriteStatus(Job& job) {
    VarnTarStatusNotify n;
    std::memcpy(&n, job.Record.data(), sizeof n);
    sqlite3_stmt* s = insertStatus_;
    BindText(s, 1, TimeText(n.Time));
    sqlite3_bind_int(s, 2, n.State);
    sqlite3_bind_int(s, 3, n.Value);
    sqlite3_bind_int(s, 4, n.Flag);
    sqlite3_bind_int(s, 5, n.ClientKind);
    sqlite3_bind_int(s, 6, n.ServiceID);
    const int rc = Step(s);
    return rc == SQLITE_DONE ? 0 : StepFailed(rc);
}

// A top-up changes the balance first and then shares the SELECT with the other account requests.
// Both run in the batch's transaction, so a balance of 500 topped up by 250 is read back as 750.
int32_t SqliteStore::WriteAccount(Job& job) {
    VarnTarAccount a;
    std::memcpy(&a, job.Record.data(), sizeof a);
    const std::string account = Field(a.Account, sizeof a.Account);
    if (job.Kind == VARN_TAR_KIND_TOP_UP) {
        sqlite3_bind_int64(topUpAccount_, 1, a.Amount);
        BindText(topUpAccount_, 2, account);
        if (const int rc = Step(topUpAccount_); rc != SQLITE_DONE) return StepFailed(rc);
        // An unknown account is reported, not created.
        if (sqlite3_changes(db_) == 0) return VARN_TAR_ERR_ACCOUNT;
    }
    BindText(selectAccount_, 1, account);
    // Stands when the SELECT ends without a row, which means there is no such account.
    int32_t error = VARN_TAR_ERR_ACCOUNT;
    const int rc = sqlite3_step(selectAccount_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // Called before the reset below, while the connection's error text still belongs to this
        // step.
        error = StepFailed(rc);
    } else if (rc == SQLITE_ROW) {
        a.Amount = sqlite3_column_int64(selectAccount_, 0);
        a.Rate = sqlite3_column_int(selectAccount_, 1);
        a.AllowedSeconds = AllowedSeconds(a.Amount, a.Rate);
        error = 0;
    }
    sqlite3_reset(selectAccount_);
    sqlite3_clear_bindings(selectAccount_);
    std::memcpy(job.Record.data(), &a, sizeof a);
    return error;
}


}  // namespace

std::unique_ptr<CdrStore> MakeSqliteStore(const StoreSettings& settings) { return std::make_unique<SqliteStore>(settings); }

}  // namespace vtar
