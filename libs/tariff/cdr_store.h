// The database behind one tariff driver, as its writer thread uses it: open, write messages in
// transactions, hand out call numbers. One implementation per kind of database (SQLite, PostgreSQL);
// the driver above does the queueing, the retries and the answers the same way for all of them.
// Only the driver's writer thread calls a store (and Open before that thread starts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtar {

struct Job {
    int32_t Kind;
    uint32_t Number;
    std::vector<uint8_t> Record;
};

// What Write answers besides 0 and the library's error codes.
inline constexpr int32_t kDatabaseFailed = -1;  // the database failed: the transaction is void
inline constexpr int32_t kRecordRefused = -2;   // the record was refused and the transaction is void with it

inline constexpr int32_t kSchemaVersion = 1;

class CdrStore {
public:
    virtual ~CdrStore() = default;
    // Opens the database, makes or checks its tables and prepares the statements; false with
    // Error() set.
    virtual bool Connect() = 0;
    virtual void Close() = 0;
    virtual bool Connected() const = 0;
    // The database went away under the open connection (file removed, connection broken).
    virtual bool Lost() const = 0;
    virtual bool Begin() = 0;
    // One message: 0 written, a library error code for the record (the transaction goes on),
    // kRecordRefused or kDatabaseFailed.
    virtual int32_t Write(Job& job) = 0;
    virtual bool Commit() = 0;
    virtual void Rollback() = 0;
    // Numbers for new calls, unique in the database: [First, First + Count). False when the
    // database cannot give them now.
    virtual bool ReserveNumbers(uint32_t& First, uint32_t& Count) = 0;
    // The database as a log line may name it: never a password.
    virtual std::string Shown() const = 0;
    // Where the spool of this database's queued records goes ("" none).
    virtual std::string SpoolBase() const = 0;
    const std::string& Error() const { return error_; }

protected:
    std::string error_;
};

struct StoreSettings {
    std::string Name;       // DBNAME: a file (SQLite) or a postgresql:// address
    std::string User;       // the section's USER and Password: the login unless the address names one
    std::string Password;
    std::string SpoolBase;  // for a database that is no file: where its spool goes
    int32_t BusyTimeoutMs = 5000;
    bool FullSync = true;
};

bool IsPostgresName(const std::string& name);
std::unique_ptr<CdrStore> MakeSqliteStore(const StoreSettings& settings);
std::unique_ptr<CdrStore> MakePostgresStore(const StoreSettings& settings);

}  // namespace vtar

namespace vtar {
// Shared by the stores: an OLE date as the tables' time text; a fixed text field up to its first
// zero; how many seconds a balance lasts at a rate.
std::string TimeText(double ole);
std::string Field(const char* p, size_t n);
int32_t AllowedSeconds(int64_t balance, int32_t rate);
}  // namespace vtar
