// A configuration client for tests: the administration tool's connection on loopback, without its
// keep-alive, so that a test decides what the service hears. Every wait is a bounded poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cfg_connection.h"

namespace varn::testing {

std::string Le32(int32_t v);

class CfgTestClient {
public:
    bool Connect(uint16_t port, const std::string& address = "127.0.0.1");
    void Send(std::string_view message) { connection_.Send(message); }
    void SendRaw(std::string_view bytes) { connection_.SendRaw(bytes); }
    // The next message whose first byte is code; the ones before it are dropped.
    std::optional<std::string> Next(uint8_t code, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return connection_.Next(code, timeout);
    }
    // The next log line (code 1, not the one-byte subscription reply) containing text.
    std::optional<std::string> NextLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the service has closed the connection.
    bool WaitClosed(std::chrono::milliseconds timeout) { return connection_.WaitClosed(timeout); }
    bool Closed() { return connection_.Closed(); }
    uint16_t LocalPort() const { return connection_.LocalPort(); }
    // Everything received and not yet consumed, as text for failure messages (it is consumed).
    std::string Pending();

private:
    udivozu::CfgConnection connection_{false};
};

}  // namespace varn::testing
