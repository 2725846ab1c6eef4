#include "services/sync_events.h"

#include "sdk/record_utils.h"

namespace varn {

void tSyncEvent::Set() {
    std::lock_guard<std::mutex> lock(lock_);
    signalled_ = true;
    // Notified under the lock: the waiter may destroy the event as soon as it gets the lock.
    signal_.notify_one();
}

bool tSyncEvent::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!signal_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

uint32_t tSyncEventHolder::RegisterRequest(tSyncEvent* Event, void* Record) {
    std::lock_guard<std::mutex> lock(lock_);
    if (++lastRequestID_ == 0) lastRequestID_ = 1;
    // No answer will be taken any more: the waiter wakes at once and finds its record unanswered.
    if (cancelled_) {
        if (Event) Event->Set();
        return lastRequestID_;
    }
    pending_.push_back({Record, Event, lastRequestID_});
    return lastRequestID_;
}

void tSyncEventHolder::CancelAll() {
    std::lock_guard<std::mutex> lock(lock_);
    cancelled_ = true;
    for (const Pending& p : pending_)
        if (p.Event) p.Event->Set();
    pending_.clear();
}

void* tSyncEventHolder::TakeRequest(uint32_t RequestID, tSyncEvent** Event) {
    std::lock_guard<std::mutex> lock(lock_);
    if (Event) *Event = nullptr;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->RequestID != RequestID) continue;
        void* record = it->Record;
        if (Event) *Event = it->Event;
        pending_.erase(it);
        return record;
    }
    return nullptr;
}

bool tSyncEventHolder::DeliverAnswer(uint32_t RequestID, const void* Answer, size_t AnswerLength) {
    if (!Answer || AnswerLength < 4 || RecordSize(Answer) < 4) return false;
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->RequestID != RequestID) continue;
        Pending p = *it;
        pending_.erase(it);
        if (p.Record) CopyRecord(Answer, AnswerLength, p.Record);
        if (p.Event) p.Event->Set();
        return true;
    }
    return false;
}

bool tSyncEventHolder::WaitForAnswer(uint32_t RequestID, tSyncEvent& Event, std::chrono::milliseconds timeout) {
    if (Event.Wait(timeout)) return true;
    if (TakeRequest(RequestID, nullptr)) return false;  // no answer came; forgotten
    // An answer took the request just now; it signals once the record is filled.
    return Event.Wait(timeout);
}

size_t tSyncEventHolder::PendingCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return pending_.size();
}

}  // namespace varn
