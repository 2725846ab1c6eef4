/*
 * Takes records from callers into a memory queue and writes them to a store in batches on one
 * thread. Queue also appends call records to the spool; Run swaps the queue out, writes it in a
 * transaction and passes results to the answer callback after the commit. When the database fails,
 * the batch returns to the front of the queue and Run tries again after a pause. lock_ guards the
 * queue and the spool's files, numberLock_ the call numbers and errorLock_ the error text.
 */
#include "libs/tariff/tariff_driver.h"

#include <chrono>
#include <cstring>
#include <iterator>

namespace vtar {

namespace {

// These kinds go into the spool and are accepted back from it.
bool IsCall(int32_t kind) {
    return kind == VARN_TAR_KIND_CALL_STARTED || kind == VARN_TAR_KIND_CALL_ANSWERED || kind == VARN_TAR_KIND_CALL_ENDED;
}

}  // namespace

TariffDriver::TariffDriver(std::string name, DriverOptions options, AnswerFn answer, StateFn state, LogFn log)
    : name_(std::move(name)), options_(std::move(options)), answer_(std::move(answer)), state_(std::move(state)),
      log_(std::move(log)) {
    StoreSettings settings;
    settings.Name = name_;
    settings.User = options_.User;
    settings.Password = options_.Password;
    settings.SpoolBase = options_.SpoolBase;
    settings.BusyTimeoutMs = options_.BusyTimeoutMs;
    settings.FullSync = options_.FullSync;
    store_ = IsPostgresName(name_) ? MakePostgresStore(settings) : MakeSqliteStore(settings);
}

TariffDriver::~TariffDriver() {
    {
        std::lock_guard g(lock_);
        // Set under the lock so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    store_->Close();
}

std::string TariffDriver::Error() const {
    std::lock_guard g(errorLock_);
    return error_;
}

void TariffDriver::SetError(const std::string& why) {
    std::lock_guard g(errorLock_);
    error_ = why;
}

// Reads the spool before connecting, because Connect writes what it held. A false result concerns
// the first attempt alone: the writer thread starts either way and keeps trying.
bool TariffDriver::Open() {
    const std::string base = store_->SpoolBase();
    if (!base.empty() && options_.Spool) {
        spool_ = std::make_unique<RecordSpool>(base);
        for (const SpoolEntry& e : spool_->LeftOver())
            if (e.Kind == VARN_TAR_KIND_CALL_STARTED && e.Number > leftOverMax_) leftOverMax_ = e.Number;
    }
    const bool ok = Connect();
    if (ok) {
        working_ = true;
        if (log_) log_("opened " + store_->Shown());
    } else {
        SetError(store_->Error());
        store_->Close();
        if (log_)
            log_("cannot open " + store_->Shown() + ": " + Error() + "; tried again every " +
                 std::to_string(options_.RetryMs) + " ms");
    }
    writer_ = std::thread([this] { Run(); });
    return ok;
}

bool TariffDriver::Connect() {
    // Leftovers go in before numbers are reserved, so a store that counts from its highest id
    // takes them into account.
    if (!store_->Connect() || !WriteLeftOver()) return false;
    ReserveNumbers();
    std::lock_guard g(numberLock_);
    return !numbers_.empty();
}

// Numbers kept in hand ahead of the calls: enough for the longest batch the writer can be busy
// with (a full queue) at thousands of calls a second.
constexpr uint64_t kNumbersAhead = 60000;

// The lock is not held during the store's call, so NewCallNumber need not wait for the database.
void TariffDriver::ReserveNumbers() {
    uint64_t available = 0;
    {
        std::lock_guard g(numberLock_);
        for (const auto& [first, end] : numbers_) available += end - first;
    }
    // A database written by this driver alone (SQLite) gives all numbers at once.
    while (available < kNumbersAhead) {
        uint32_t first = 0, count = 0;
        if (!store_->ReserveNumbers(first, count)) return;  // the next batch tells whether it failed
        // Held in 64 bits because first plus count can exceed 32.
        uint64_t from = first;
        // With 120 as the highest left over, a range starting at 100 with count 50 becomes 121 up
        // to but not including 150. With count 10 nothing remains and another range is requested.
        if (from <= leftOverMax_) from = uint64_t(leftOverMax_) + 1;  // a spool's numbers are taken
        const uint64_t to = uint64_t(first) + count;
        if (to <= from) continue;
        std::lock_guard g(numberLock_);
        numbers_.emplace_back(from, to);
        available += to - from;
    }
}

// Returns 0 when no number is in hand. Ranges exclude their end, so a used-up one has both values
// equal and is dropped.
uint32_t TariffDriver::NewCallNumber() {
    std::lock_guard g(numberLock_);
    while (!numbers_.empty() && numbers_.front().first >= numbers_.front().second) numbers_.pop_front();
    if (numbers_.empty() || numbers_.front().first > 0xFFFFFFFFu) return 0;
    return static_cast<uint32_t>(numbers_.front().first++);
}

bool TariffDriver::Queue(int32_t kind, uint32_t number, const void* record, uint32_t size, int32_t& err) {
    {
        std::lock_guard g(lock_);
        // Counts waiting messages, not the batch being written. A failed batch put back can take
        // the queue past the limit, and new messages are then refused until it drains.
        if (queue_.size() >= options_.QueueLimit) {
            err = VARN_TAR_ERR_QUEUE_FULL;
            return false;
        }
        // Not kept when the disk is full: it is still written once there is room, unless the
        // process is killed first.
        if (spool_ && IsCall(kind)) spool_->Append(kind, number, record, size);
        const auto* p = static_cast<const uint8_t*>(record);
        // The record is copied, so the caller may reuse its buffer. Spool append and queue push
        // share one lock, which keeps them in the same order and on the same side of a Seal.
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
    // After a failed Open the flag is already false, so the first success is announced here.
    if (working_.exchange(true)) return;
    if (log_) log_("works again: " + store_->Shown());
    if (state_) state_(true);
}

// Returns false when the database failed, and puts each record's own result in errors. If the
// second of three is refused, the transaction is rolled back and the first and third are written
// in a new one. The loop ends because each round marks one more record refused.
bool TariffDriver::WriteBatch(std::deque<Job>& batch, std::vector<int32_t>& errors) {
    errors.assign(batch.size(), 0);
    std::vector<bool> refused(batch.size(), false);
    // A record the database refuses voids a server's transaction: it is made again without it.
    for (;;) {
        if (!store_->Begin()) return false;
        bool again = false;
        for (size_t i = 0; i < batch.size() && !again; ++i) {
            if (refused[i]) continue;
            const int32_t e = store_->Write(batch[i]);
            if (e == kDatabaseFailed) {
                store_->Rollback();
                return false;
            }
            if (e == kRecordRefused) {
                store_->Rollback();
                refused[i] = true;
                errors[i] = VARN_TAR_ERR_DATABASE;
                again = true;
                continue;
            }
            // Other errors, such as an unknown call, leave the transaction usable and are handed
            // to the caller.
            errors[i] = e;
        }
        if (again) continue;
        if (store_->Commit()) return true;
        store_->Rollback();
        return false;
    }
}

bool TariffDriver::WriteLeftOver() {
    if (!spool_ || spool_->LeftOver().empty()) return true;
    std::deque<Job> jobs;
    for (const SpoolEntry& e : spool_->LeftOver()) {
        uint32_t size = 0;
        if (e.Record.size() >= 4) std::memcpy(&size, e.Record.data(), 4);
        // The record's first four bytes give its own size. An entry of another layout is skipped,
        // since the store copies a whole VarnTarCall out of it.
        if (!IsCall(e.Kind) || e.Record.size() != sizeof(VarnTarCall) || size != sizeof(VarnTarCall)) continue;
        jobs.push_back(Job{e.Kind, e.Number, e.Record});
    }
    std::vector<int32_t> errors;
    // The files stay on failure, so the next Connect tries them again.
    if (!WriteBatch(jobs, errors)) return false;
    if (log_) log_("wrote " + std::to_string(jobs.size()) + " call detail record messages an earlier run had queued");
    // Queue may be appending to the same spool on another thread.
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
            // While the database works, a new message wakes the writer. After a failure it sleeps
            // the full RetryMs unless stopped, so new messages do not cause early attempts.
            if (working_) wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
            else if (!stop_) wake_.wait_for(g, std::chrono::milliseconds(options_.RetryMs), [this] { return stop_; });
            stopping = stop_;
            if (working_ && queue_.empty()) return;  // stopping, all written
            batch.swap(queue_);
            // Sealed under the same lock as the swap, so the records in sealed files are all in
            // this batch, and later ones go to a new file.
            if (spool_) spool_->Seal();
        }
        if (store_->Connected() && store_->Lost()) {
            store_->Close();
            SetError("the database " + store_->Shown() + " is gone");
        }
        bool ok = store_->Connected() || Connect();
        if (ok) ReserveNumbers();  // before a long batch too: calls go on meanwhile
        if (ok && !batch.empty()) ok = WriteBatch(batch, errors);
        if (!ok) {
            if (!store_->Error().empty()) SetError(store_->Error());
            store_->Close();
            size_t queued;
            {
                std::lock_guard g(lock_);
                // The older batch goes first and newer messages behind it, which keeps a call's
                // start ahead of its end.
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
            // This includes files sealed before failed attempts, as their records came back in
            // this batch.
            if (spool_) spool_->RemoveSealed();
        }
        BecomeWorking();
        ReserveNumbers();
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
            // Runs after the commit and without lock_ held, so the callback can itself call Queue.
            // Status notifications get no answer.
            if (answer_ && job.Kind != VARN_TAR_KIND_STATUS) answer_(job.Kind, job.Number, job.Record);
        }
        batch.clear();
    }
}

}  // namespace vtar
