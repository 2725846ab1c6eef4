/*
 * Serves each client connection in a loop of requests, giving every request a deadline and a limit
 * on header lines. The loop wraps the socket in a Connection, through which the HTTP library reads
 * and writes; a broken limit is recorded there as a fault and ends the loop. A thread-local
 * pointer lets handlers running inside a request reach that connection through the static methods.
 * Stop may come from another thread: it shares open_ and stopping_ with the workers under lock_.
 */
#include "guarded_server.h"

#include <algorithm>
#include <cstring>

#include "platform/socket_io.h"

namespace httpevents {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace platform = varn::platform;
using platform::SocketWait;

// One client connection: reads through a buffer, never past the request's deadline, and counts
// the header lines as the request passes.
class Connection : public httplib::Stream {
public:
    Connection(socket_t sock, size_t maxHeaders, milliseconds readWait, milliseconds writeWait)
        : sock_(sock), maxHeaders_(maxHeaders), readWait_(readWait), writeWait_(writeWait) {}

    // The buffer is left alone, since it may already hold the start of this request, read together
    // with the previous one.
    void StartRequest(Clock::time_point deadline) {
        deadline_ = deadline;
        inHeaders_ = true;
        lines_ = 0;
        lineBytes_ = 0;
    }
    // Between requests: whether the next one begins within the wait.
    bool NextRequestWithin(milliseconds wait) const {
        // Looks in the buffer first: bytes already received no longer make the socket readable.
        return pos_ < len_ || platform::WaitForSocket(sock_, SocketWait::Read, wait);
    }

    bool is_readable() const override {
        return pos_ < len_ || platform::WaitForSocket(sock_, SocketWait::Read, ReadWait());
    }
    bool is_writable() const override { return platform::WaitForSocket(sock_, SocketWait::Write, writeWait_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            const milliseconds wait = ReadWait();
            if (wait.count() <= 0 || !platform::WaitForSocket(sock_, SocketWait::Read, wait)) {
                // With a read wait of 5000 ms and 1200 ms left, the wait is 1200, so running out
                // means the deadline has passed. A full 5000 ms of silence fails without a fault.
                if (wait < readWait_) fault = GuardedServer::Fault::Deadline;  // the wait was the deadline's
                return -1;
            }
            const auto n = platform::ReceiveSome(sock_, buffer_, sizeof buffer_);
            if (n <= 0) return n < 0 ? -1 : 0;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        size_t n = std::min(size, len_ - pos_);
        // May shorten n to end at the blank line; what follows stays buffered for the next read,
        // which no longer counts lines.
        if (inHeaders_ && !CountHeaderLines(n)) {
            fault = GuardedServer::Fault::TooManyHeaders;
            return -1;
        }
        std::memcpy(ptr, buffer_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // Bound by the write wait and not by the deadline, so a request that came too late can
        // still be answered.
        if (!platform::WaitForSocket(sock_, SocketWait::Write, writeWait_)) return -1;
        return platform::SendSome(sock_, ptr, size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        platform::SocketAddress(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        platform::SocketAddress(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

    GuardedServer::Fault fault = GuardedServer::Fault::None;
    bool closeAfter = false;

private:
    milliseconds ReadWait() const {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
        // A deadline already passed gives 0 and never a negative wait.
        return std::max(milliseconds(0), std::min(left, readWait_));
    }
    // Passes n of the buffered bytes through the header count: n is cut at the blank line that
    // ends the headers; false when the request has too many lines.
    bool CountHeaderLines(size_t& n) {
        // The counters live across calls, so a line may be split between reads. Skipping "\r"
        // makes "\r\n" and a bare "\n" equal.
        for (size_t i = 0; i < n; ++i) {
            const char c = buffer_[pos_ + i];
            if (c == '\r') continue;
            if (c != '\n') {
                ++lineBytes_;
                continue;
            }
            // An empty line before the request line does not end the headers, as lines_ is still
            // 0; it is counted as a line.
            if (lineBytes_ == 0 && lines_ > 0) {
                inHeaders_ = false;
                n = i + 1;
                return true;
            }
            lineBytes_ = 0;
            // With a limit of 2, the request line and two headers make 3 lines and pass; a fourth
            // fails. The closing blank line is not counted.
            if (++lines_ > maxHeaders_ + 1) return false;  // the request line and the headers
        }
        return true;
    }

    const socket_t sock_;
    const size_t maxHeaders_;
    const milliseconds readWait_, writeWait_;
    Clock::time_point deadline_ = Clock::time_point::max();
    char buffer_[4096];
    // The bytes from pos_ up to len_ are received but not yet handed out; equal values mean an
    // empty buffer.
    size_t pos_ = 0, len_ = 0;
    bool inHeaders_ = false;
    size_t lines_ = 0, lineBytes_ = 0;
};

// Points to an object on the worker's stack, and is null while the thread serves no connection.
thread_local Connection* t_connection = nullptr;

// 5 s and 250000 us give 5250 ms; fractions of a millisecond are cut off.
milliseconds Of(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

}  // namespace

void GuardedServer::Stop() {
    {
        std::lock_guard g(lock_);
        // Set under the same lock as the loop over open_, so a new socket is either in the set and
        // shut down here, or its worker sees the flag and closes it.
        stopping_ = true;
        // Wakes every worker blocked on a client; each closes its own socket.
        for (socket_t s : open_) platform::ShutdownSocket(s);
    }
    // The listener ends once its socket is gone, whether it listens already or has yet to begin.
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    // The exchange hands the listener to one caller, so a second Stop does not close it again.
    if (listener != INVALID_SOCKET) {
        platform::ShutdownSocket(listener);
        platform::CloseSocket(listener);
    }
}

GuardedServer::Fault GuardedServer::CurrentFault() { return t_connection ? t_connection->fault : Fault::None; }

void GuardedServer::CloseAfterThisAnswer() {
    // Takes effect in the connection loop, once the current request has been processed.
    if (t_connection) t_connection->closeAfter = true;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    {
        std::lock_guard g(lock_);
        if (stopping_) {
            platform::CloseSocket(sock);
            return true;
        }
        open_.insert(sock);
    }
    Connection connection(sock, guard_.MaxHeaders, Of(read_timeout_sec_, read_timeout_usec_),
                          Of(write_timeout_sec_, write_timeout_usec_));
    t_connection = &connection;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
        if (!connection.NextRequestWithin(milliseconds(keep_alive_timeout_sec_ * 1000))) break;
        // The deadline starts when the request begins to arrive, so idle time between requests
        // does not use it up.
        connection.StartRequest(Clock::now() + guard_.RequestTimeout);
        bool closed = false;
        // The last request allowed is announced to the library as the closing one.
        if (!process_request(connection, count == 1, closed, nullptr)) break;
        if (closed || connection.closeAfter || connection.fault != Fault::None) break;
    }
    t_connection = nullptr;
    {
        std::lock_guard g(lock_);
        // Must precede closing: the system may reuse the socket's number at once, and Stop would
        // then shut down, or this erase remove, another connection's socket.
        open_.erase(sock);
    }
    platform::ShutdownSocket(sock);
    platform::CloseSocket(sock);
    return true;
}

}  // namespace httpevents
