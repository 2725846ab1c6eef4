// One tariff driver of VtarDLL.so: a SQLite database and the thread that alone writes to it.
// tarProcessMessage only queues; the writer takes everything queued, writes it in one transaction
// and answers each message through the service's callback once that transaction is durable.
//
// A write that fails for the database's sake (locked longer than the busy time-out, a full disk,
// the file gone) leaves the batch queued, in order: the writer closes the database, opens it again
// after a pause and writes the batch then; the messages queued meanwhile follow. The queue is
// bounded. Call detail records are also kept in a spool beside the database from the moment they
// are queued, so that a killed process loses none of them: the next start writes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/tariff/record_spool.h"
#include "sdk/varn_tariff.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vtar {

// Kind, record (its answer filled in) and the transaction number, to the service.
using AnswerFn = std::function<void(int32_t Kind, uint32_t Number, std::vector<uint8_t>& Record)>;
// The driver stopped (Working false) or started again (true) taking writes.
using StateFn = std::function<void(bool Working)>;
// A line for the library's log: why the driver failed, that it works again.
using LogFn = std::function<void(const std::string& Line)>;

inline constexpr int32_t kSchemaVersion = 1;

struct DriverOptions {
    int32_t BusyTimeoutMs = 5000;  // how long a write waits for another connection's lock
    int32_t RetryMs = 1000;        // pause between two attempts of a failed driver
    size_t QueueLimit = 100000;    // messages queued at most
    bool FullSync = true;          // synchronous=FULL: a commit is on the disk before it is answered
    bool Spool = true;             // keep queued call detail records in files beside the database
};

class TariffDriver {
public:
    TariffDriver(std::string DatabaseName, DriverOptions Options, AnswerFn Answer, StateFn State, LogFn Log);
    ~TariffDriver();  // writes what is queued (one attempt), then closes
    TariffDriver(const TariffDriver&) = delete;
    TariffDriver& operator=(const TariffDriver&) = delete;

    // Opens the database (its folder made when missing), sets it up, writes what an earlier run
    // left in the spool and starts the writer. False when the database cannot be opened or set up
    // now, with the reason in Error(); the writer then keeps trying.
    bool Open();
    bool Working() const { return working_.load(); }
    std::string Error() const;

    // A copy of the record to write; its transaction number for a new call. Accepted while the
    // driver is failing too (it is written once the database takes it); false with the library's
    // error code when the queue is full.
    bool Queue(int32_t Kind, uint32_t Number, const void* Record, uint32_t Size, int32_t& Err);
    uint32_t NewCallNumber() { return ++lastNumber_; }

    int32_t Written() const { return written_.load(); }
    int32_t Pending() const { return pending_.load(); }
    int32_t Failed() const { return failed_.load(); }

private:
    struct Job {
        int32_t Kind;
        uint32_t Number;
        std::vector<uint8_t> Record;
    };
    // Opens and sets up the database; false with error_ set.
    bool Connect();
    bool Setup();
    bool Prepare(sqlite3_stmt*& stmt, const char* sql);
    // The database file was removed or replaced under the open connection.
    bool Lost() const;
    void Run();
    // Writes the batch in one transaction; false (rolled back) when the database failed.
    bool WriteBatch(std::deque<Job>& batch, std::vector<int32_t>& errors);
    // Writes what an earlier run left in the spool; false when the database failed.
    bool WriteLeftOver();
    // Writes one message; its library error code (0 done), or -1 when the database failed.
    int32_t Write(Job& job);
    int32_t WriteCall(Job& job);
    int32_t WriteAccount(Job& job);
    int32_t WriteStatus(Job& job);
    int32_t StepFailed(int rc);
    bool Exec(const char* sql);
    void SetError(const std::string& why);
    void BecomeWorking();
    void BecomeFailed(const std::string& why, size_t queued);
    void Close();

    const std::string name_;
    const DriverOptions options_;
    AnswerFn answer_;
    StateFn state_;
    LogFn log_;
    mutable std::mutex errorLock_;
    std::string error_;
    sqlite3* db_ = nullptr;
    uint64_t device_ = 0, inode_ = 0;  // of the open database file
    sqlite3_stmt* insertCall_ = nullptr;
    sqlite3_stmt* answerCall_ = nullptr;
    sqlite3_stmt* endCall_ = nullptr;
    sqlite3_stmt* insertStatus_ = nullptr;
    sqlite3_stmt* selectAccount_ = nullptr;
    sqlite3_stmt* topUpAccount_ = nullptr;
    std::atomic<bool> working_{false};
    std::atomic<uint32_t> lastNumber_{0};
    std::atomic<int32_t> written_{0}, pending_{0}, failed_{0};

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::unique_ptr<RecordSpool> spool_;  // under lock_; none for a database that is no file
    bool stop_ = false;
    std::thread writer_;
};

}  // namespace vtar
