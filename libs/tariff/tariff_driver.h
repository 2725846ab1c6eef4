// One tariff driver of VtarDLL.so: a SQLite database and the thread that alone writes to it.
// tarProcessMessage only queues; the writer takes everything queued, writes it in one transaction
// and then answers each message through the service's callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/varn_tariff.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vtar {

// Kind, record (its answer filled in) and the transaction number, to the service.
using AnswerFn = std::function<void(int32_t Kind, uint32_t Number, std::vector<uint8_t>& Record)>;
// The driver's database failed after it had opened.
using FailedFn = std::function<void()>;

inline constexpr int32_t kSchemaVersion = 1;
inline constexpr size_t kMaxPending = 100000;

class TariffDriver {
public:
    TariffDriver(std::string DatabaseName, AnswerFn Answer, FailedFn Failed);
    ~TariffDriver();  // writes what is queued, then closes
    TariffDriver(const TariffDriver&) = delete;
    TariffDriver& operator=(const TariffDriver&) = delete;

    // Opens the database (its folder made when missing), sets it up and starts the writer. False
    // when the database cannot be opened or written, with the reason in Error().
    bool Open();
    bool Working() const { return working_.load(); }
    const std::string& Error() const { return error_; }

    // A copy of the record to write; its transaction number for a new call. False with the
    // library's error code when it cannot be queued.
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
    bool Setup();
    bool Prepare(sqlite3_stmt*& stmt, const char* sql);
    void Run();
    // Writes one message; its library error code (0 done).
    int32_t Write(Job& job);
    int32_t WriteCall(Job& job);
    int32_t WriteAccount(Job& job);
    int32_t WriteStatus(Job& job);
    bool Exec(const char* sql);
    void Fail(const std::string& why);
    void Close();

    std::string name_;
    AnswerFn answer_;
    FailedFn failed_fn_;
    std::string error_;
    sqlite3* db_ = nullptr;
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
    bool stop_ = false;
    std::thread writer_;
};

}  // namespace vtar
