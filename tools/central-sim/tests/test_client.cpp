/*
 * Plays the service's side of the link for the process tests and starts the simulator they talk
 * to. Outgoing payloads are wrapped in an envelope and a TPKT frame; incoming bytes go through a
 * reassembler, and each good payload is queued until a receive call takes it. Packets with a bad
 * envelope are kept apart in problems. No thread runs in the background: the socket is read only
 * while one of the waiting calls is active.
 */
#include "test_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/wire.h"

namespace simtest {

std::string Le32(int32_t v) {
    std::string s;
    varn::WireWriter(s).i32(v);
    return s;
}

std::string ServicePacket(std::string_view payload) {
    std::string out;
    varn::WireWriter w(out);
    // 28 is the 24-byte header plus the block length field, so a one-byte payload gives a total of
    // 29 and a block of 5.
    w.u32(uint32_t(28 + payload.size())).u32(0x2000000A).u32(24).zeros(12).u32(uint32_t(payload.size() + 4));
    w.bytes(payload);
    return out;
}

TestClient::TestClient() = default;
TestClient::~TestClient() {
    asio::error_code ec;
    sock_.close(ec);
}

bool TestClient::connect(uint16_t port) {
    asio::error_code ec;
    sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

void TestClient::sendPayload(std::string_view payload) { sendRaw(varn::tpkt::frame(ServicePacket(payload))); }

void TestClient::sendRaw(std::string_view bytes) {
    // Write errors are dropped on purpose: a closed link shows up in the next read.
    asio::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
}

bool TestClient::pump(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    char buf[65536];
    bool got = false;
    // The handler uses buf and got by reference, so it must have run before this function returns.
    sock_.async_read_some(asio::buffer(buf), [&](const asio::error_code& ec, size_t n) {
        got = true;
        if (ec) {
            // An abort comes from the cancel below and does not mean the link is gone.
            if (ec != asio::error::operation_aborted) closed_ = true;
            return;
        }
        // One read may complete no frame, one or several.
        bool ok = re_.feed(buf, n, [&](std::string_view f) {
            varn::WireReader r(f);
            uint32_t total = r.u32(), kind = r.u32(), off = r.u32();
            r.seek(off);
            uint32_t block = r.u32();
            if (total != f.size() || kind != 0x1000000A || off != 24 || block < 4 || off + block != f.size()) {
                problems.push_back(std::string(f));
                return;
            }
            ready_.emplace_back(f.substr(28));
        });
        if (!ok) closed_ = true;  // like the service's transport: a framing error ends the link
    });
    // A context that ran out of work stays stopped until it is restarted.
    io_.restart();
    io_.run_for(timeout);
    if (!got) {
        sock_.cancel();
        io_.restart();
        io_.run();
    }
    return got && !closed_;
}

std::optional<std::string> TestClient::receive(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (ready_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A successful pump may still bring no payload, so the queue is checked again until the
        // fixed deadline.
        if (left.count() <= 0 || !pump(left)) break;
    }
    if (ready_.empty()) return std::nullopt;
    std::string p = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return p;
}

std::optional<std::string> TestClient::receivePrefix(std::string_view prefix, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto p = receive(left);
        if (!p) return std::nullopt;
        // Payloads that do not match are discarded and cannot be read later.
        if (p->compare(0, prefix.size(), prefix) == 0) return p;
    }
}

bool TestClient::waitClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pump(left);
    }
    return closed_;
}

bool SimProcess::start(const std::vector<std::string>& args) {
    // Port 0 lets the system choose, so the real port must be read from the output.
    std::vector<std::string> all{std::string(VARN_DIST_DIR) + "/tools/central-sim", "-p", "0"};
    all.insert(all.end(), args.begin(), args.end());
    if (!child_.Start(std::move(all))) return false;
    std::string line;
    bool wantControl = std::find(args.begin(), args.end(), "--control-port") != args.end();
    while (child_.ReadLine(line, 10s)) {
        if (line.rfind("LISTENING ", 0) == 0) port_ = uint16_t(std::stoi(line.substr(10)));
        if (line.rfind("CONTROL ", 0) == 0) controlPort_ = uint16_t(std::stoi(line.substr(8)));
        // The two lines may come in either order.
        if (port_ && (!wantControl || controlPort_)) return true;
    }
    return false;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string TempPath(const std::string& name) {
    // The process id keeps parallel test runs from sharing a file.
    return std::string(VARN_TEST_BINARY_DIR) + "/" + name + "." + std::to_string(getpid());
}

}  // namespace simtest
