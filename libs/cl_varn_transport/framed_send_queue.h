// Outgoing TPKT frames of one connection: queued by any thread, written in order by the one I/O
// thread. The bound keeps a stalled peer from making memory grow without limit.
//
// Waking the I/O thread costs the sender a system call and a context switch; under load the I/O
// thread is busy with what it reads anyway. So an I/O thread that tells the queue when it is awake
// (SetAwake, while it runs a handler) and when it may block (Park, before it waits for events) is
// woken only while parked: a frame queued while it is awake is written once it parks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tpkt/tpkt.h"

namespace varn::transport_lib {

class FramedSendQueue {
public:
    enum class Push { Queued, StartWriter, Overflow, TooLarge, Closed };

    explicit FramedSendQueue(size_t limit) : limit_(limit) {}

    // StartWriter: the caller must get the writer going for *epoch (nothing was in flight and the
    // I/O thread is parked).
    Push push(std::string_view payload, uint64_t* epoch = nullptr) {
        if (payload.size() > tpkt::kMaxPayload) return Push::TooLarge;
        size_t n = payload.size() + tpkt::kHeaderSize;
        std::lock_guard lock(m_);
        if (closed_) return Push::Closed;
        if (queued_ + n > limit_) return Push::Overflow;
        tpkt::appendFrame(pending_, payload);
        sizes_.push_back(static_cast<uint32_t>(payload.size()));
        queued_ += n;
        if (writing_) return Push::Queued;
        writing_ = true;
        if (!parked_.load(std::memory_order_relaxed)) {
            startWanted_ = true;  // the I/O thread starts the writer when it parks
            return Push::Queued;
        }
        if (epoch) *epoch = epoch_;
        return Push::StartWriter;
    }

    // I/O thread, at the start of a handler: it will Park before it waits for events again.
    void SetAwake() { parked_.store(false, std::memory_order_relaxed); }

    // I/O thread, before it waits for events: from now on senders wake it. True when frames were
    // queued while it was awake: the caller starts the writer for *epoch.
    bool Park(uint64_t* epoch) {
        std::lock_guard lock(m_);
        parked_.store(true, std::memory_order_relaxed);
        if (!startWanted_) return false;
        startWanted_ = false;
        *epoch = epoch_;
        return true;
    }

    enum class Take {
        Frames,  // the pending frames are in buf
        Idle,    // nothing pending: the writer is idle until the next StartWriter
        Held,    // nothing pending, and the writer stays registered: pushes start no other
        Stale,   // the queue was closed or reopened since (a writer of a past connection)
    };
    // Writer of epoch: moves every pending frame into buf (and their payload sizes into sizes),
    // reusing the buffers' capacity. With hold, an empty queue keeps the writer registered, so
    // that a frame queued meanwhile waits for the writer's next look instead of waking it.
    Take take(std::string& buf, std::vector<uint32_t>& sizes, uint64_t epoch, bool hold) {
        buf.clear();
        sizes.clear();
        std::lock_guard lock(m_);
        if (epoch != epoch_) return Take::Stale;
        if (closed_) {
            writing_ = false;
            return Take::Stale;
        }
        if (pending_.empty()) {
            if (hold) return Take::Held;
            writing_ = false;
            return Take::Idle;
        }
        buf.swap(pending_);
        sizes.swap(sizes_);
        return Take::Frames;
    }
    // False when nothing is left or the writer is stale.
    bool take(std::string& buf, std::vector<uint32_t>& sizes, uint64_t epoch) {
        return take(buf, sizes, epoch, false) == Take::Frames;
    }

    // Writer: n bytes have left; returns what is still queued.
    size_t written(size_t n) {
        std::lock_guard lock(m_);
        queued_ = n > queued_ ? 0 : queued_ - n;
        return queued_;
    }

    size_t queued() const {
        std::lock_guard lock(m_);
        return queued_;
    }

    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        clearLocked();
    }

    // Starts a new connection's epoch; returns it.
    uint64_t open() {
        std::lock_guard lock(m_);
        ++epoch_;
        closed_ = false;
        clearLocked();
        return epoch_;
    }

private:
    void clearLocked() {
        pending_.clear();
        sizes_.clear();
        queued_ = 0;
        writing_ = false;
        startWanted_ = false;
    }

    mutable std::mutex m_;
    const size_t limit_;
    std::string pending_;
    std::vector<uint32_t> sizes_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool startWanted_ = false;  // writing_ is set for a writer the I/O thread starts when it parks
    // Written by the I/O thread alone; read by senders under m_. Park stores under m_, so a sender
    // that sees the I/O thread awake has queued before its next Park looks (see push).
    std::atomic<bool> parked_{true};
    bool closed_ = true;
    uint64_t epoch_ = 0;
};

}  // namespace varn::transport_lib
