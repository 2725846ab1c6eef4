// A stand-in for the service in the simulator's tests: its own envelope writer and reader over
// real loopback TCP, and a helper that runs the simulator as a real process.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "libs/tpkt/tpkt.h"
#include "platform/tests/child_process.h"

namespace simtest {

using namespace std::chrono_literals;

// Envelope as the service sends it (kind 0x2000000A, data block at 24).
std::string ServicePacket(std::string_view payload);
std::string Le32(int32_t v);

class TestClient {
public:
    TestClient();
    ~TestClient();
    bool connect(uint16_t port);
    void sendPayload(std::string_view payload);
    void sendRaw(std::string_view bytes);
    // Next payload from the simulator (kind and block checked), or none within the time.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 3s);
    // Next payload starting with these bytes; the ones skipped before it are dropped.
    std::optional<std::string> receivePrefix(std::string_view prefix, std::chrono::milliseconds timeout = 3s);
    // True once the simulator has closed the connection.
    bool waitClosed(std::chrono::milliseconds timeout = 3s);
    std::vector<std::string> problems;  // envelopes from the simulator that were not well formed

private:
    bool pump(std::chrono::milliseconds timeout);
    asio::io_context io_;
    asio::ip::tcp::socket sock_{io_};
    varn::tpkt::Reassembler re_;
    std::vector<std::string> ready_;
    bool closed_ = false;
};

class SimProcess {
public:
    // Starts the simulator with the given arguments plus "-p 0"; waits for its ports.
    bool start(const std::vector<std::string>& args);
    // Exit code, or -1 when it has not ended within the time.
    int wait(std::chrono::milliseconds timeout = 15s) { return child_.Wait(timeout); }
    uint16_t port() const { return port_; }
    uint16_t controlPort() const { return controlPort_; }
    std::string output() { return child_.Output(); }

private:
    varn::testing::ChildProcess child_;
    uint16_t port_ = 0;
    uint16_t controlPort_ = 0;
};

std::string ReadFile(const std::string& path);
std::string TempPath(const std::string& name);

}  // namespace simtest
