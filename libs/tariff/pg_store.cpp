// The PostgreSQL store: one connection of the driver's writer thread to a database that several
// instances may share. The same tables as the SQLite store; call numbers come in blocks from a
// sequence, so that instances writing into one database never give a number twice. Every write
// is a prepared statement; a commit is durable before it returns (the server's synchronous_commit).
// Texts travel as the service has them (CP1251); the server converts them.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>
#include <cstring>
#include <set>

#include "libs/tariff/cdr_store.h"
#include "sdk/varn_tariff.h"

namespace vtar {

namespace {

// Numbered migrations: the database is brought from its version to the newest, in order.
struct Migration {
    int32_t Version;
    const char* Sql;
};
// Entries must stay in ascending order, as Setup() walks them once. A database that already has a
// version skips its entry, so a table change needs a new entry rather than an edit of an old one.
constexpr Migration kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS cdr("
     " id BIGINT PRIMARY KEY,"  // the call's transaction number
     " session INTEGER NOT NULL, node INTEGER NOT NULL,"
     " calling TEXT NOT NULL, called TEXT NOT NULL,"
     " started TEXT NOT NULL, answered TEXT, ended TEXT,"
     " duration_ms BIGINT, talk_ms BIGINT, cause INTEGER,"
     " started_at DOUBLE PRECISION NOT NULL, answered_at DOUBLE PRECISION);"  // OLE Automation dates
     "CREATE TABLE IF NOT EXISTS service_status("
     " id BIGSERIAL PRIMARY KEY, time TEXT NOT NULL, state INTEGER NOT NULL, value INTEGER NOT NULL,"
     " flag INTEGER NOT NULL, client_kind INTEGER NOT NULL, service_id INTEGER NOT NULL);"
     "CREATE TABLE IF NOT EXISTS accounts("
     " account TEXT PRIMARY KEY, balance BIGINT NOT NULL DEFAULT 0, rate INTEGER NOT NULL DEFAULT 100);"
     "CREATE SEQUENCE IF NOT EXISTS cdr_numbers INCREMENT BY 10000;"},
};
// Adding a migration without raising kSchemaVersion, or the reverse, fails to compile.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

// The columns this library writes and reads, per table: a table altered by hand is refused.
constexpr const char* kColumns[] = {
    "cdr.id", "cdr.session", "cdr.node", "cdr.calling", "cdr.called", "cdr.started", "cdr.answered", "cdr.ended",
    "cdr.duration_ms", "cdr.talk_ms", "cdr.cause", "cdr.started_at", "cdr.answered_at", "service_status.time",
    "service_status.state", "service_status.value", "service_status.flag", "service_status.client_kind",
    "service_status.service_id", "accounts.account", "accounts.balance", "accounts.rate",
};

// Must equal INCREMENT BY in the migration. The sequence yields 1, 10001, 20001 and so on, and
// whoever draws 10001 owns 10001 to 20000; a larger block here would overlap the next one.
constexpr uint32_t kBlock = 10000;  // the sequence's increment

// Only one instance sets up the tables at a time.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(7346218251)";

struct Statement {
    const char* Name;
    const char* Sql;
};
// ON CONFLICT lets the same call start be written again, for instance on a retry after a commit
// whose outcome was unknown, without an error that would void the transaction.
constexpr Statement kInsertCall{"vtar_insert_call",
                                "INSERT INTO cdr(id, session, node, calling, called, started, started_at)"
                                " VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO NOTHING"};
// coalesce keeps the first answer time if a second answer arrives. A call that has ended matches
// no row.
constexpr Statement kAnswerCall{"vtar_answer_call",
                                "UPDATE cdr SET answered = coalesce(answered, $1),"
                                " answered_at = coalesce(answered_at, $2::double precision)"
                                " WHERE id = $3 AND ended IS NULL"};
// OLE dates count days, so a difference times 86400000 is milliseconds: half a day gives 43200000.
// A call that was not answered gets talk time 0, and one already ended is left as it is.
constexpr Statement kEndCall{"vtar_end_call",
                             "UPDATE cdr SET ended = $1, cause = $2,"
                             " duration_ms = round(($3::double precision - started_at) * 86400000)::bigint,"
                             " talk_ms = CASE WHEN answered_at IS NULL THEN 0"
                             "  ELSE round(($3::double precision - answered_at) * 86400000)::bigint END"
                             " WHERE id = $4 AND ended IS NULL"};
constexpr Statement kInsertStatus{"vtar_insert_status",
                                  "INSERT INTO service_status(time, state, value, flag, client_kind, service_id)"
                                  " VALUES($1, $2, $3, $4, $5, $6)"};
constexpr Statement kSelectAccount{"vtar_select_account", "SELECT balance, rate FROM accounts WHERE account = $1"};
constexpr Statement kTopUpAccount{"vtar_top_up", "UPDATE accounts SET balance = balance + $1 WHERE account = $2"};
constexpr Statement kNextBlock{"vtar_next_block", "SELECT nextval('cdr_numbers')"};
// Setup() prepares what is listed here; a statement left out would fail when Run() names it.
constexpr const Statement* kStatements[] = {&kInsertCall,    &kAnswerCall,   &kEndCall,  &kInsertStatus,
                                            &kSelectAccount, &kTopUpAccount, &kNextBlock};

// 17 significant digits are enough for a double to come back unchanged, so durations computed from
// the stored start stay exact.
std::string Number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The address with its password, if it names one, left out.
std::string WithoutPassword(const std::string& address) {
    std::string shown = address;
    const size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        // The host part ends at the first slash or question mark, so an @ further on in the path
        // or the parameters is not taken for the end of the login.
        const size_t hostEnd = shown.find_first_of("/?", scheme + 3);
        const size_t at = shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
        if (at != std::string::npos && at > scheme) {
            const size_t colon = shown.find(':', scheme + 3);
            // Only a colon before the @ separates user and password; one after it belongs to the
            // port. So u:pw@h becomes u:***@h, and u@h:1 stays as it is.
            if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // Covers a password given as a parameter. In password=ab&x=1 the value starts at 9 and the &
    // is at 11, so two characters are replaced. Searching on from at + 1 keeps the loop from
    // finding the same place again.
    for (size_t at = shown.find("password="); at != std::string::npos; at = shown.find("password=", at + 1)) {
        const size_t end = shown.find('&', at);
        shown.replace(at + 9, (end == std::string::npos ? shown.size() : end) - at - 9, "***");
    }
    return shown;
}

// Owns one libpq result and clears it at the end of its scope. Copying is disabled because two
// owners would clear it twice; a null result is allowed, as PQclear ignores it.
class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return r_; }
    // Hands a result to the caller's object; what that object held before is cleared along with
    // the local one.
    void Swap(Result& other) { std::swap(r_, other.r_); }
    // A null result counts as failed, since PQresultStatus reports a fatal error for it.
    bool Ok() const {
        const ExecStatusType s = PQresultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }

private:
    PGresult* r_;
};

// conn_ is null unless a connection is open. A broken connection stays in conn_, so Connected()
// and Lost() can both be true until Close() is called.
class PgStore final : public CdrStore {
public:
    explicit PgStore(const StoreSettings& settings) : settings_(settings) {}
    ~PgStore() override { Close(); }
    bool Connect() override;
    void Close() override {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }
    bool Connected() const override { return conn_ != nullptr; }
    // libpq notices a broken connection when an operation on it fails, so this does not probe the
    // server.
    bool Lost() const override { return conn_ && PQstatus(conn_) != CONNECTION_OK; }
    bool Begin() override { return Control("BEGIN"); }
    int32_t Write(Job& job) override;
    bool Commit() override { return Control("COMMIT"); }
    void Rollback() override {
        // The reason for the rollback is worth more to the caller than an error of the ROLLBACK
        // itself, which would overwrite it.
        const std::string why = error_;
        Control("ROLLBACK");
        error_ = why;
    }
    bool ReserveNumbers(uint32_t& first, uint32_t& count) override;
    std::string Shown() const override { return WithoutPassword(settings_.Name); }
    std::string SpoolBase() const override { return settings_.SpoolBase; }

private:
    bool Exec(const char* sql, Result* out = nullptr);
    // A transaction's begin or end.
    bool Control(const char* sql) {
        if (!conn_) return false;
        Result r(PQexec(conn_, sql));
        if (r.Ok()) return true;
        Failed(r.get());
        return false;
    }
    bool Setup();
    // A prepared statement with text parameters: 0, kRecordRefused or kDatabaseFailed, with the
    // result in out when asked for.
    int32_t Run(const Statement& s, const std::vector<std::string>& params, Result* out = nullptr);
    int32_t Failed(const PGresult* r);

    const StoreSettings settings_;
    PGconn* conn_ = nullptr;
};

// Expects no open connection, as conn_ is overwritten. Each failure path closes what was opened,
// so after false Connected() is false and the call can be repeated.
bool PgStore::Connect() {
    // The section's login first: what the address names overrides it (expand_dbname).
    std::vector<const char*> keys, values;
    if (!settings_.User.empty()) keys.push_back("user"), values.push_back(settings_.User.c_str());
    if (!settings_.Password.empty()) keys.push_back("password"), values.push_back(settings_.Password.c_str());
    keys.push_back("connect_timeout"), values.push_back("5");
    keys.push_back("fallback_application_name"), values.push_back("VtarDLL");
    keys.push_back("dbname"), values.push_back(settings_.Name.c_str());
    // libpq finds the end of both arrays by the null entry.
    keys.push_back(nullptr), values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        // Copied before Close(), because the message belongs to the connection.
        error_ = conn_ ? PQerrorMessage(conn_) : "out of memory";
        while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' ')) error_.pop_back();
        Close();
        return false;
    }
    // Without this, libpq prints notices to stderr, and the IF NOT EXISTS statements raise one on
    // each later start.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);  // "already exists, skipping"
    if (PQsetClientEncoding(conn_, "WIN1251") != 0) {
        error_ = "the server does not take the client encoding WIN1251";
        Close();
        return false;
    }
    if (!Setup()) {
        Close();
        return false;
    }
    return true;
}

// Runs plain SQL, which may be several statements separated by semicolons, as the migrations are.
// Needs an open connection; out is left unchanged on failure.
bool PgStore::Exec(const char* sql, Result* out) {
    Result r(PQexec(conn_, sql));
    if (r.Ok()) {
        if (out) out->Swap(r);
        return true;
    }
    error_ = PQresultErrorMessage(r.get());
    while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    return false;
}

// Lock, migrations and column check share one transaction, so a failure leaves neither half-made
// tables nor a version they do not match. The advisory lock ends with that transaction, and an
// instance that waited for it then reads the version the first one committed.
bool PgStore::Setup() {
    if (!Exec("BEGIN") || !Exec(kSetupLock) ||
        !Exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)")) {
        Exec("ROLLBACK");
        return false;
    }
    Result version(nullptr);
    bool ok = Exec("SELECT coalesce(max(version), 0) FROM schema_version", &version);
    // An empty version table gives 0, so all migrations run. The -1 comes with ok false or an odd
    // result.
    const int32_t current = ok && PQntuples(version.get()) == 1 ? std::atoi(PQgetvalue(version.get(), 0, 0)) : -1;
    // Refused because a newer library may have given the tables a meaning that this one does not
    // know.
    if (ok && current > kSchemaVersion) {
        error_ = "the database has schema version " + std::to_string(current) + ", newer than this library's";
        ok = false;
    }
    for (const Migration& m : kMigrations) {
        // From version 0, migration 1 runs and records itself; from version 1 it is skipped. After
        // a failure the remaining entries are skipped too.
        if (!ok || m.Version <= current) continue;
        ok = Exec(m.Sql) &&
             Exec(("INSERT INTO schema_version(version) VALUES(" + std::to_string(m.Version) + ")").c_str());
    }
    // What the tables hold must be what the version says: a column dropped or renamed by hand
    // would make writes fail or land wrongly.
    Result columns(nullptr);
    ok = ok && Exec("SELECT table_name || '.' || column_name FROM information_schema.columns"
                    " WHERE table_schema = current_schema() AND table_name IN ('cdr', 'service_status', 'accounts')",
                    &columns);
    if (ok) {
        std::set<std::string> have;
        for (int i = 0; i < PQntuples(columns.get()); ++i) have.insert(PQgetvalue(columns.get(), i, 0));
        for (const char* c : kColumns) {
            // Additional columns do no harm here and are ignored; the first missing one ends the
            // check and is named in the error.
            if (have.count(c)) continue;
            error_ = std::string("the column ") + c + " is missing: the tables do not have the schema version " +
                     std::to_string(kSchemaVersion) + " they say they have (altered by hand?)";
            ok = false;
            break;
        }
    }
    if (!ok || !Exec("COMMIT")) {
        // Kept across the ROLLBACK, which may set an error of its own.
        const std::string why = error_;
        Exec("ROLLBACK");
        error_ = why;
        return false;
    }
    for (const Statement* s : kStatements) {
        // Prepared statements belong to the connection, so they are made anew on each Connect(),
        // and after the commit, when their tables exist. With no types given, the server infers
        // them from the SQL.
        Result r(PQprepare(conn_, s->Name, s->Sql, 0, nullptr));
        if (!r.Ok()) {
            error_ = PQresultErrorMessage(r.get());
            while (!error_.empty() && error_.back() == '\n') error_.pop_back();
            return false;
        }
    }
    return true;
}

// Sets error_ and decides who is to blame. SQLSTATE 23502, a null in a NOT NULL column, gives
// kRecordRefused; 40P01, a deadlock, gives kDatabaseFailed. Either way the server has aborted an
// open transaction, so the caller must roll back.
int32_t PgStore::Failed(const PGresult* r) {
    error_ = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
    while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    // Checked first, so that a lost connection is not held against the record.
    if (PQstatus(conn_) != CONNECTION_OK) return kDatabaseFailed;
    // Classes 22 (data exception) and 23 (integrity constraint): the record's fault.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (state && state[0] == '2' && (state[1] == '2' || state[1] == '3')) return kRecordRefused;
    return kDatabaseFailed;
}

int32_t PgStore::Run(const Statement& s, const std::vector<std::string>& params, Result* out) {
    if (!conn_) {
        error_ = "not connected";
        return kDatabaseFailed;
    }
    std::vector<const char*> values;
    // The pointers refer to the strings in params, which outlive the call. An empty string is sent
    // as empty text, not as NULL.
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r(PQexecPrepared(conn_, s.Name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
    if (!r.Ok()) return Failed(r.get());
    if (out) out->Swap(r);
    return 0;
}

// A sequence does not go back on a rollback, so a block that is drawn and not used leaves a gap
// but is not given out twice.
bool PgStore::ReserveNumbers(uint32_t& first, uint32_t& count) {
    Result r(nullptr);
    if (Run(kNextBlock, {}, &r) != 0 || PQntuples(r.get()) != 1) return false;
    const unsigned long long v = std::strtoull(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    // Call numbers are 32 bits wide: 4294950001 + 10000 still fits, while 4294960001 + 10000
    // exceeds 4294967295 and is refused. Zero stands for text that is not a number.
    if (v == 0 || v + kBlock > 0xFFFFFFFFull) {
        error_ = "the call numbers of the database are used up";
        return false;
    }
    first = static_cast<uint32_t>(v);
    count = kBlock;
    return true;
}

// Picks the record's layout by Kind; what is neither status nor call is treated as an account
// record. Record must hold at least the size of that structure, since the copies below do not
// check it.
int32_t PgStore::Write(Job& job) {
    // libpq gives the number of affected rows as text.
    const auto changed = [](const Result& r) { return std::atoi(PQcmdTuples(r.get())) > 0; };
    if (job.Kind == VARN_TAR_KIND_STATUS) {
        VarnTarStatusNotify n;
        std::memcpy(&n, job.Record.data(), sizeof n);
        return Run(kInsertStatus, {TimeText(n.Time), std::to_string(n.State), std::to_string(n.Value),
                                   std::to_string(n.Flag), std::to_string(n.ClientKind), std::to_string(n.ServiceID)});
    }
    if (job.Kind == VARN_TAR_KIND_CALL_STARTED || job.Kind == VARN_TAR_KIND_CALL_ANSWERED ||
        job.Kind == VARN_TAR_KIND_CALL_ENDED) {
        VarnTarCall c;
        std::memcpy(&c, job.Record.data(), sizeof c);
        const std::string id = std::to_string(job.Number);
        Result r(nullptr);
        int32_t e;
        // The row count is not looked at, so a start that is already stored counts as written.
        if (job.Kind == VARN_TAR_KIND_CALL_STARTED)
            return Run(kInsertCall, {id, std::to_string(c.Header.SessionID), std::to_string(c.Node),
                                     Field(c.Calling, sizeof c.Calling), Field(c.Called, sizeof c.Called),
                                     TimeText(c.Time), Number(c.Time)});
        if (job.Kind == VARN_TAR_KIND_CALL_ANSWERED)
            e = Run(kAnswerCall, {TimeText(c.Time), Number(c.Time), id}, &r);
        else
            e = Run(kEndCall, {TimeText(c.Time), std::to_string(c.Cause), Number(c.Time), id}, &r);
        if (e != 0) return e;
        // No row changed means that the call is unknown or already ended. That is an answer about
        // the record, not an SQL error, so the transaction can go on.
        return changed(r) ? 0 : VARN_TAR_ERR_CALL;
    }
    VarnTarAccount a;
    std::memcpy(&a, job.Record.data(), sizeof a);
    const std::string account = Field(a.Account, sizeof a.Account);
    if (job.Kind == VARN_TAR_KIND_TOP_UP) {
        Result r(nullptr);
        if (const int32_t e = Run(kTopUpAccount, {std::to_string(a.Amount), account}, &r); e != 0) return e;
        // A top-up does not create an account; an unknown one changes no row.
        if (!changed(r)) return VARN_TAR_ERR_ACCOUNT;
    }
    Result r(nullptr);
    // Serves the plain query and the top-up alike. Within the same transaction it sees the balance
    // just raised.
    if (const int32_t e = Run(kSelectAccount, {account}, &r); e != 0) return e;
    if (PQntuples(r.get()) != 1) return VARN_TAR_ERR_ACCOUNT;
    a.Amount = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    a.Rate = std::atoi(PQgetvalue(r.get(), 0, 1));
    a.AllowedSeconds = AllowedSeconds(a.Amount, a.Rate);
    // The answer goes back in the job's own record, which is left unchanged on the error returns
    // above.
    std::memcpy(job.Record.data(), &a, sizeof a);
    return 0;
}

}  // namespace

// The store is returned unconnected; Connect() has to succeed before anything is written.
std::unique_ptr<CdrStore> MakePostgresStore(const StoreSettings& settings) { return std::make_unique<PgStore>(settings); }

}  // namespace vtar
