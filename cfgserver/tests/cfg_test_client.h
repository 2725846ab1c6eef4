// A configuration client for tests: real TCP on loopback, one TPKT frame per message, every
// received message kept in order. Every wait is a bounded poll.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace varn::testing {

std::string Le32(int32_t v);

class CfgTestClient {
public:
    CfgTestClient() = default;
    ~CfgTestClient();
    CfgTestClient(const CfgTestClient&) = delete;
    CfgTestClient& operator=(const CfgTestClient&) = delete;

    bool Connect(uint16_t port, const std::string& address = "127.0.0.1");
    void Send(std::string_view message);
    void SendRaw(std::string_view bytes);
    // The next message whose first byte is code; the ones before it are dropped.
    std::optional<std::string> Next(uint8_t code, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next log line (code 1, not the one-byte subscription reply) containing text.
    std::optional<std::string> NextLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the service has closed the connection.
    bool WaitClosed(std::chrono::milliseconds timeout);
    bool Closed();
    uint16_t LocalPort() const { return localPort_; }
    // Everything received and not yet consumed, as text for failure messages.
    std::string Pending();

private:
    void ReadLoop();
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    bool closed_ = false;
    uint16_t localPort_ = 0;
};

}  // namespace varn::testing
