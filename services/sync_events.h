// Synchronous requests: a scenario thread registers its answer record, sends the request to the
// central server with the registration number and waits; the thread that receives the answer
// finds the record by number, fills it and wakes the waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace varn {

// An auto-reset event: Set wakes one Wait (or the next one); a Set before the Wait is kept.
class tSyncEvent {
public:
    void Set();
    // True when signalled within the time; the signal is consumed.
    bool Wait(std::chrono::milliseconds Timeout);

private:
    std::mutex lock_;
    std::condition_variable signal_;
    bool signalled_ = false;
};

class tSyncEventHolder {
public:
    static constexpr std::chrono::milliseconds kAnswerTimeout{15000};

    explicit tSyncEventHolder(uint32_t LastRequestID = 0) : lastRequestID_(LastRequestID) {}

    // The next request number (0 skipped after wrap-around). Give each request an event of its
    // own: a shared event could wake a thread whose answer has not come.
    uint32_t RegisterRequest(tSyncEvent* Event, void* Record);
    // The record and event of a pending request, which is then forgotten; nullptr otherwise.
    void* TakeRequest(uint32_t RequestID, tSyncEvent** Event);

    // Answer side: takes the request, copies the answer into its record (as many bytes as the
    // smaller of the two records hold) and signals the waiter, all under the lock, so that a waiter
    // that gives up can never see its record written afterwards. False when the request is no
    // longer pending (a late answer: dropped, nothing touched) or the answer is not a record.
    bool DeliverAnswer(uint32_t RequestID, const void* Answer, size_t AnswerLength);

    // Waiting side, after the request has been sent: true when the answer is in the record; false
    // when none came in time and the request is forgotten.
    bool WaitForAnswer(uint32_t RequestID, tSyncEvent& Event, std::chrono::milliseconds Timeout = kAnswerTimeout);

    size_t PendingCount();

    // Shutting down: every pending request is woken without an answer (its record as the waiter
    // left it), and requests registered from now on do not wait.
    void CancelAll();

private:
    struct Pending {
        void* Record;
        tSyncEvent* Event;
        uint32_t RequestID;
    };

    std::mutex lock_;
    std::vector<Pending> pending_;
    uint32_t lastRequestID_;
    bool cancelled_ = false;
};

}  // namespace varn
