// A blocking TPKT peer on 127.0.0.1 with an ephemeral port, standing in for the central server.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/thread_count.h"
#include "platform/tests/wait_for.h"
#include "tpkt/tpkt.h"

namespace varn::test {

using asio::ip::tcp;

class LoopbackPeer {
public:
    LoopbackPeer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) { acceptor_.non_blocking(true); }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

    // Polls for a connection for at most timeoutMs.
    bool Accept(tcp::socket& out, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            tcp::socket s = acceptor_.accept(ec);
            if (!ec) {
                s.non_blocking(false);
                s.set_option(tcp::no_delay(true));
                out = std::move(s);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

// A port on which nothing listens (bound once, then released).
inline uint16_t ClosedPort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

inline void WriteFrame(tcp::socket& s, std::string_view payload) { asio::write(s, asio::buffer(tpkt::frame(payload))); }

// One frame's payload; false at the end of the stream or on an error.
inline bool ReadFrame(tcp::socket& s, std::string& payload) {
    unsigned char h[4];
    std::error_code ec;
    asio::read(s, asio::buffer(h), ec);
    if (ec || h[0] != tpkt::kVersion) return false;
    size_t len = (size_t(h[2]) << 8) | h[3];
    if (len < tpkt::kHeaderSize) return false;
    payload.resize(len - tpkt::kHeaderSize);
    asio::read(s, asio::buffer(payload), ec);
    return !ec;
}

// True when the peer closed (a read gets the end of the stream) within the socket's patience.
inline bool ReadsEof(tcp::socket& s) {
    char c;
    std::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

using varn::testing::ThreadCount;
using varn::testing::ThreadCountBeforeTest;
using varn::testing::WaitFor;

// Packets collected from a library thread.
class Inbox {
public:
    void Add(std::string p) {
        {
            std::lock_guard lock(m_);
            items_.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    bool WaitCount(size_t n, int timeoutMs = 20000) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return items_.size() >= n; });
    }
    std::vector<std::string> Items() {
        std::lock_guard lock(m_);
        return items_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

}  // namespace varn::test
