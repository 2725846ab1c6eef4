// One connection to the service's configuration server: TPKT frames over TCP, the keep-alive
// every 3 s from a thread of its own, and the received messages in order.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace udivozu {

class CfgConnection {
public:
    // Without keepAlive the connection stays silent unless sent to.
    explicit CfgConnection(bool keepAlive = true) : keepAliveOn_(keepAlive) {}
    ~CfgConnection();
    CfgConnection(const CfgConnection&) = delete;
    CfgConnection& operator=(const CfgConnection&) = delete;

    // False with error set (the system's text) when the service cannot be reached.
    bool Connect(const std::string& host, uint16_t port, std::string& error);
    bool Send(std::string_view message);
    // Bytes as they are, without a frame of their own.
    bool SendRaw(std::string_view bytes);
    // The next message whose first byte is code (others before it are dropped); none when the
    // time runs out or the connection is closed.
    std::optional<std::string> Next(uint8_t code, std::chrono::milliseconds timeout);
    // The next message of any code.
    std::optional<std::string> NextAny(std::chrono::milliseconds timeout);
    bool Closed();
    // True once the service has closed the connection.
    bool WaitClosed(std::chrono::milliseconds timeout);
    uint16_t LocalPort() const { return localPort_; }

private:
    void ReadLoop();
    void KeepAliveLoop();
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
    std::mutex sendLock_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    bool closed_ = false;
    std::atomic<bool> stop_{false};
    const bool keepAliveOn_;
    uint16_t localPort_ = 0;
    std::thread reader_, keepAlive_;
};

}  // namespace udivozu
