// One tariff driver of VtarDLL.so: a database (SQLite or PostgreSQL, cdr_store.h) and the thread
// that alone writes to it.
// tarProcessMessage only queues; the writer takes everything queued, writes it in one transaction
// and answers each message through the service's callback once that transaction is durable.
//
// A write that fails for the database's sake (locked longer than the busy time-out, a full disk,
// the file gone, the server down) leaves the batch queued, in order: the writer closes the database, opens it again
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
#include <utility>
#include <vector>

#include "libs/tariff/cdr_store.h"
#include "libs/tariff/record_spool.h"
#include "sdk/varn_tariff.h"

namespace vtar {

// Kind, record (its answer filled in) and the transaction number, to the service.
using AnswerFn = std::function<void(int32_t Kind, uint32_t Number, std::vector<uint8_t>& Record)>;
// The driver stopped (Working false) or started again (true) taking writes.
using StateFn = std::function<void(bool Working)>;
// A line for the library's log: why the driver failed, that it works again.
using LogFn = std::function<void(const std::string& Line)>;

struct DriverOptions {
    int32_t BusyTimeoutMs = 5000;  // how long a write waits for another connection's lock (SQLite)
    int32_t RetryMs = 1000;        // pause between two attempts of a failed driver
    size_t QueueLimit = 100000;    // messages queued at most
    bool FullSync = true;          // synchronous=FULL: a commit is on the disk before it is answered
    bool Spool = true;             // keep queued call detail records in files beside the database
    std::string User, Password;    // the login of a database server, unless its address names one
    std::string SpoolBase;         // where a database that is no file keeps its spool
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
    // 0 when the driver has none to give (its database has not said which are free).
    uint32_t NewCallNumber();

    int32_t Written() const { return written_.load(); }
    int32_t Pending() const { return pending_.load(); }
    int32_t Failed() const { return failed_.load(); }

private:
    void Run();
    // Opens the store and writes what an earlier run left in the spool; false when it failed.
    bool Connect();
    // Writes the batch in one transaction; false (rolled back) when the database failed.
    bool WriteBatch(std::deque<Job>& batch, std::vector<int32_t>& errors);
    bool WriteLeftOver();
    // Asks the store for call numbers while fewer than kNumbersAhead are in hand.
    void ReserveNumbers();
    void SetError(const std::string& why);
    void BecomeWorking();
    void BecomeFailed(const std::string& why, size_t queued);

    const std::string name_;
    const DriverOptions options_;
    std::unique_ptr<CdrStore> store_;
    AnswerFn answer_;
    StateFn state_;
    LogFn log_;
    mutable std::mutex errorLock_;
    std::string error_;
    std::atomic<bool> working_{false};
    std::atomic<int32_t> written_{0}, pending_{0}, failed_{0};

    // Call numbers in hand: blocks [first, end) the database gave, the first one in use.
    std::mutex numberLock_;
    std::deque<std::pair<uint64_t, uint64_t>> numbers_;
    uint32_t leftOverMax_ = 0;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::unique_ptr<RecordSpool> spool_;  // under lock_; none for a database that is no file
    bool stop_ = false;
    std::thread writer_;
};

}  // namespace vtar
