#include "libs/tariff/tariff_driver.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/program_path.h"

namespace vtar {

namespace {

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

std::string TimeText(double ole) {
    return varn::platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", varn::platform::FromOleDate(ole));
}

// A fixed text field of the record, up to its first zero.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

void BindText(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

bool IsCall(int32_t kind) {
    return kind == VARN_TAR_KIND_CALL_STARTED || kind == VARN_TAR_KIND_CALL_ANSWERED || kind == VARN_TAR_KIND_CALL_ENDED;
}

// A statement refused for the record's sake, not the database's: answered with an error, the
// rest of the batch goes on.
bool RecordsFault(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
           primary == SQLITE_RANGE;
}

// Runs a prepared statement to its end (and resets it); SQLITE_DONE or the error.
int Step(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc;
}

}  // namespace

TariffDriver::TariffDriver(std::string name, DriverOptions options, AnswerFn answer, StateFn state, LogFn log)
    : name_(std::move(name)), options_(options), answer_(std::move(answer)), state_(std::move(state)),
      log_(std::move(log)) {}

TariffDriver::~TariffDriver() {
    {
        std::lock_guard g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    Close();
}

std::string TariffDriver::Error() const {
    std::lock_guard g(errorLock_);
    return error_;
}

void TariffDriver::SetError(const std::string& why) {
    std::lock_guard g(errorLock_);
    error_ = why;
}

bool TariffDriver::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    SetError(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
}

bool TariffDriver::Prepare(sqlite3_stmt*& stmt, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK) return true;
    SetError(sqlite3_errmsg(db_));
    return false;
}

bool TariffDriver::Open() {
    const bool uri = name_.rfind("file:", 0) == 0 || name_ == ":memory:";
    if (!uri && options_.Spool) {
        spool_ = std::make_unique<RecordSpool>(name_ + "-queue.");
        for (const SpoolEntry& e : spool_->LeftOver())
            if (e.Kind == VARN_TAR_KIND_CALL_STARTED && e.Number > lastNumber_) lastNumber_ = e.Number;
    }
    const bool ok = Connect() && WriteLeftOver();
    if (ok) {
        working_ = true;
        if (log_) log_("opened " + name_);
    } else {
        Close();
        if (log_) log_("cannot open " + name_ + ": " + Error() + "; tried again every " + std::to_string(options_.RetryMs) + " ms");
    }
    writer_ = std::thread([this] { Run(); });
    return ok;
}

bool TariffDriver::Connect() {
    const bool uri = name_.rfind("file:", 0) == 0;
    if (!uri) {
        const std::string folder = varn::platform::FolderOf(name_);
        if (!folder.empty() && !varn::platform::CreateFolders(folder)) {
            SetError("cannot create the folder " + folder);
            return false;
        }
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(name_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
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

bool TariffDriver::Lost() const {
    if (name_.rfind("file:", 0) == 0 || name_ == ":memory:") return false;
    struct stat st {};
    return ::stat(name_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
}

bool TariffDriver::Setup() {
    sqlite3_busy_timeout(db_, options_.BusyTimeoutMs);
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
    if (!Exec(options_.FullSync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL") ||
        !Exec("BEGIN IMMEDIATE"))
        return false;
    if (!Exec(kSchema)) {
        Exec("ROLLBACK");
        return false;
    }
    sqlite3_stmt* s = nullptr;
    int32_t version = -1;
    bool ok = Prepare(s, "SELECT max(version) FROM schema_version");
    if (ok && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    if (ok && version < 0) ok = Exec("INSERT INTO schema_version(version) VALUES(1)");
    if (ok && version > kSchemaVersion) {
        SetError("the database has schema version " + std::to_string(version) + ", newer than this library's");
        ok = false;
    }
    if (!ok || !Exec("COMMIT")) {
        const std::string why = Error();
        Exec("ROLLBACK");
        SetError(why);
        return false;
    }
    s = nullptr;
    if (!Prepare(s, "SELECT coalesce(max(id), 0) FROM cdr")) return false;
    if (sqlite3_step(s) == SQLITE_ROW) {
        const uint32_t last = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
        if (last > lastNumber_) lastNumber_ = last;
    }
    sqlite3_finalize(s);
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
           Prepare(topUpAccount_, "UPDATE accounts SET balance = balance + ?1 WHERE account = ?2");
}

void TariffDriver::Close() {
    for (sqlite3_stmt** s : {&insertCall_, &answerCall_, &endCall_, &insertStatus_, &selectAccount_, &topUpAccount_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool TariffDriver::Queue(int32_t kind, uint32_t number, const void* record, uint32_t size, int32_t& err) {
    {
        std::lock_guard g(lock_);
        if (queue_.size() >= options_.QueueLimit) {
            err = VARN_TAR_ERR_QUEUE_FULL;
            return false;
        }
        // Not kept when the disk is full: it is still written once there is room, unless the
        // process is killed first.
        if (spool_ && IsCall(kind)) spool_->Append(kind, number, record, size);
        const auto* p = static_cast<const uint8_t*>(record);
        queue_.push_back(Job{kind, number, std::vector<uint8_t>(p, p + size)});
        ++pending_;
    }
    wake_.notify_one();
    err = 0;
    return true;
}

void TariffDriver::BecomeFailed(const std::string& why, size_t queued) {
    SetError(why);
    if (working_.exchange(false)) {  // one line per failure, not per attempt
        if (log_)
            log_("failed: " + why + "; " + std::to_string(queued) + " messages kept queued, written once the database takes them (tried again every " +
                 std::to_string(options_.RetryMs) + " ms)");
        if (state_) state_(false);
    }
}

void TariffDriver::BecomeWorking() {
    if (working_.exchange(true)) return;
    if (log_) log_("works again: " + name_);
    if (state_) state_(true);
}

bool TariffDriver::WriteBatch(std::deque<Job>& batch, std::vector<int32_t>& errors) {
    errors.assign(batch.size(), 0);
    if (!Exec("BEGIN IMMEDIATE")) return false;
    for (size_t i = 0; i < batch.size(); ++i) {
        const int32_t e = Write(batch[i]);
        if (e < 0) {
            const std::string why = Error();
            Exec("ROLLBACK");
            SetError(why);
            return false;
        }
        errors[i] = e;
    }
    if (Exec("COMMIT")) return true;
    const std::string why = Error();
    Exec("ROLLBACK");
    SetError(why);
    return false;
}

bool TariffDriver::WriteLeftOver() {
    if (!spool_ || spool_->LeftOver().empty()) return true;
    std::deque<Job> jobs;
    for (const SpoolEntry& e : spool_->LeftOver()) {
        uint32_t size = 0;
        if (e.Record.size() >= 4) std::memcpy(&size, e.Record.data(), 4);
        if (!IsCall(e.Kind) || e.Record.size() != sizeof(VarnTarCall) || size != sizeof(VarnTarCall)) continue;
        jobs.push_back(Job{e.Kind, e.Number, e.Record});
    }
    std::vector<int32_t> errors;
    if (!WriteBatch(jobs, errors)) return false;
    if (log_) log_("wrote " + std::to_string(jobs.size()) + " call detail record messages an earlier run had queued");
    std::lock_guard g(lock_);
    spool_->ForgetLeftOver();
    return true;
}

void TariffDriver::Run() {
    std::deque<Job> batch;
    std::vector<int32_t> errors;
    for (;;) {
        bool stopping;
        {
            std::unique_lock g(lock_);
            if (working_) wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
            else if (!stop_) wake_.wait_for(g, std::chrono::milliseconds(options_.RetryMs), [this] { return stop_; });
            stopping = stop_;
            if (working_ && queue_.empty()) return;  // stopping, all written
            batch.swap(queue_);
            if (spool_) spool_->Seal();
        }
        if (db_ && Lost()) {
            Close();
            SetError("the database file " + name_ + " is gone");
        }
        bool ok = db_ || (Connect() && WriteLeftOver());
        if (ok && !batch.empty()) ok = WriteBatch(batch, errors);
        if (!ok) {
            Close();
            size_t queued;
            {
                std::lock_guard g(lock_);
                batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
                queue_.swap(batch);
                batch.clear();
                queued = queue_.size();
            }
            BecomeFailed(Error(), queued);
            if (stopping) return;  // what is left stays in the spool for the next start
            continue;
        }
        {
            std::lock_guard g(lock_);
            if (spool_) spool_->RemoveSealed();
        }
        BecomeWorking();
        pending_ -= static_cast<int32_t>(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
            Job& job = batch[i];
            if (errors[i] == 0 && job.Kind == VARN_TAR_KIND_CALL_ENDED) ++written_;
            if (errors[i] != 0) ++failed_;
            VarnTarHeader h;
            std::memcpy(&h, job.Record.data(), sizeof h);
            h.Error = static_cast<uint32_t>(errors[i]);
            h.Result = errors[i] == 0 ? 0 : 1;
            std::memcpy(job.Record.data(), &h, sizeof h);
            if (answer_ && job.Kind != VARN_TAR_KIND_STATUS) answer_(job.Kind, job.Number, job.Record);
        }
        batch.clear();
    }
}

int32_t TariffDriver::Write(Job& job) {
    switch (job.Kind) {
    case VARN_TAR_KIND_STATUS:
        return WriteStatus(job);
    case VARN_TAR_KIND_CALL_STARTED:
    case VARN_TAR_KIND_CALL_ANSWERED:
    case VARN_TAR_KIND_CALL_ENDED:
        return WriteCall(job);
    default:
        return WriteAccount(job);
    }
}

// A failed step: -1 when the database failed, the record's error when the record was at fault.
int32_t TariffDriver::StepFailed(int rc) {
    SetError(sqlite3_errmsg(db_));
    return RecordsFault(rc) ? VARN_TAR_ERR_DATABASE : -1;
}

int32_t TariffDriver::WriteCall(Job& job) {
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
        s = answerCall_;
        BindText(s, 1, TimeText(c.Time));
        sqlite3_bind_double(s, 2, c.Time);
        sqlite3_bind_int64(s, 3, job.Number);
    } else {
        s = endCall_;
        BindText(s, 1, TimeText(c.Time));
        sqlite3_bind_int(s, 2, c.Cause);
        sqlite3_bind_double(s, 3, c.Time);
        sqlite3_bind_int64(s, 4, job.Number);
    }
    rc = Step(s);
    if (rc != SQLITE_DONE) return StepFailed(rc);
    if (job.Kind != VARN_TAR_KIND_CALL_STARTED && sqlite3_changes(db_) == 0) return VARN_TAR_ERR_CALL;
    return 0;
}

int32_t TariffDriver::WriteStatus(Job& job) {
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

int32_t TariffDriver::WriteAccount(Job& job) {
    VarnTarAccount a;
    std::memcpy(&a, job.Record.data(), sizeof a);
    const std::string account = Field(a.Account, sizeof a.Account);
    if (job.Kind == VARN_TAR_KIND_TOP_UP) {
        sqlite3_bind_int64(topUpAccount_, 1, a.Amount);
        BindText(topUpAccount_, 2, account);
        if (const int rc = Step(topUpAccount_); rc != SQLITE_DONE) return StepFailed(rc);
        if (sqlite3_changes(db_) == 0) return VARN_TAR_ERR_ACCOUNT;
    }
    BindText(selectAccount_, 1, account);
    int32_t error = VARN_TAR_ERR_ACCOUNT;
    const int rc = sqlite3_step(selectAccount_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = StepFailed(rc);
    } else if (rc == SQLITE_ROW) {
        a.Amount = sqlite3_column_int64(selectAccount_, 0);
        a.Rate = sqlite3_column_int(selectAccount_, 1);
        const double seconds = a.Rate > 0 ? std::floor(double(a.Amount) * 60 / a.Rate) : double(INT_MAX);
        a.AllowedSeconds = seconds <= 0 ? 0 : seconds >= INT_MAX ? INT_MAX : static_cast<int32_t>(seconds);
        error = 0;
    }
    sqlite3_reset(selectAccount_);
    sqlite3_clear_bindings(selectAccount_);
    std::memcpy(job.Record.data(), &a, sizeof a);
    return error;
}

}  // namespace vtar
