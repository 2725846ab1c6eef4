/*
 * Moves messages as TPKT frames over one TCP socket used by the caller, a reading thread and a
 * keep-alive thread. The reader cuts the byte stream into messages and queues them under lock_;
 * Next and NextAny sleep on changed_ and take them from the front. Writes meet in SendRaw, where
 * sendLock_ keeps them apart. Reader and writer alike set closed_ when the connection fails, which
 * wakes the waiting callers and ends the keep-alive.
 */
#include "cfg_connection.h"

#include <iostream>

#include "libs/tpkt/tpkt.h"

namespace udivozu {

// The order matters: stop_ is set under lock_ so the keep-alive cannot miss the wake-up between
// its test and its sleep, the shutdown makes the blocked read return, and the socket is closed
// only after both threads are joined.
CfgConnection::~CfgConnection() {
    {
        std::lock_guard g(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    if (keepAlive_.joinable()) keepAlive_.join();
    if (reader_.joinable()) reader_.join();
    socket_.close(ec);
}

bool CfgConnection::Connect(const std::string& host, uint16_t port, std::string& error) {
    std::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (!ec) asio::connect(socket_, endpoints, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    localPort_ = socket_.local_endpoint(ec).port();
    // The threads start only on a connected socket; after a failed Connect there is nothing to
    // join, hence the joinable tests in the destructor.
    reader_ = std::thread([this] { ReadLoop(); });
    if (keepAliveOn_) keepAlive_ = std::thread([this] { KeepAliveLoop(); });
    return true;
}

bool CfgConnection::Send(std::string_view message) {
    std::string frame;
    if (!varn::tpkt::appendFrame(frame, message)) {
        // One message is one frame; a longer one is not cut but refused.
        std::cerr << "udivozu-cfg: message of " << message.size() << " bytes not sent: longer than one TPKT frame ("
                  << varn::tpkt::kMaxPayload << " bytes)\n";
        return false;
    }
    return SendRaw(frame);
}

bool CfgConnection::SendRaw(std::string_view bytes) {
    std::error_code ec;
    {
        std::lock_guard g(sendLock_);
        // The lock is held for the whole write, so a keep-alive frame cannot land in the middle of
        // another one.
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (!ec) return true;
    // The service has dropped the connection: a write fails once its reset is back, which may be
    // before the reading thread has seen the end.
    {
        std::lock_guard g(lock_);
        closed_ = true;
    }
    changed_.notify_all();
    return false;
}

void CfgConnection::ReadLoop() {
    varn::tpkt::Reassembler re;
    char buf[65536];
    for (;;) {
        std::error_code ec;
        const size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        const bool ok = re.feed(buf, n, [this](std::string_view m) {
            std::lock_guard g(lock_);
            messages_.emplace_back(m);
        });
        changed_.notify_all();
        if (!ok) break;
    }
    {
        std::lock_guard g(lock_);
        closed_ = true;
    }
    changed_.notify_all();
}

// The service drops a client that has been silent for 30 s.
void CfgConnection::KeepAliveLoop() {
    std::unique_lock g(lock_);
    while (!stop_ && !closed_) {
        // Released because a failing Send takes lock_ itself in SendRaw, and std::mutex is not
        // recursive.
        g.unlock();
        Send(std::string_view("\0", 1));
        g.lock();
        changed_.wait_for(g, std::chrono::seconds(3), [this] { return stop_ || closed_; });
    }
}

std::optional<std::string> CfgConnection::Next(uint8_t code, std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    std::optional<std::string> found;
    changed_.wait_for(g, timeout, [&] {
        // closed_ is looked at only once the queue is empty, so a reply that came before the end
        // is still found.
        while (!messages_.empty()) {
            std::string m = std::move(messages_.front());
            messages_.pop_front();
            if (!m.empty() && static_cast<uint8_t>(m[0]) == code) {
                found = std::move(m);
                return true;
            }
        }
        return closed_;
    });
    return found;
}

std::optional<std::string> CfgConnection::NextAny(std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    // The wait also succeeds on a close, so the queue is tested once more before front() is used.
    if (!changed_.wait_for(g, timeout, [&] { return !messages_.empty() || closed_; }) || messages_.empty())
        return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

bool CfgConnection::Closed() {
    std::lock_guard g(lock_);
    return closed_;
}

bool CfgConnection::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] { return closed_; });
}

}  // namespace udivozu
