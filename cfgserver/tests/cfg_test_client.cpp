#include "cfg_test_client.h"

#include "libs/tpkt/tpkt.h"

namespace varn::testing {

std::string Le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

CfgTestClient::~CfgTestClient() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
    socket_.close(ec);
}

bool CfgTestClient::Connect(uint16_t port, const std::string& address) {
    std::error_code ec;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (ec) return false;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    localPort_ = socket_.local_endpoint(ec).port();
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
}

void CfgTestClient::ReadLoop() {
    tpkt::Reassembler re;
    char buf[65536];
    for (;;) {
        std::error_code ec;
        size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        bool ok = re.feed(buf, n, [this](std::string_view frame) {
            std::lock_guard g(lock_);
            messages_.emplace_back(frame);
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

void CfgTestClient::Send(std::string_view message) { SendRaw(tpkt::frame(message)); }

void CfgTestClient::SendRaw(std::string_view bytes) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

std::optional<std::string> CfgTestClient::Next(uint8_t code, std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    std::optional<std::string> found;
    changed_.wait_for(g, timeout, [&] {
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

std::optional<std::string> CfgTestClient::NextLog(std::string_view text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = Next(1, left);
        if (!m) return std::nullopt;
        if (m->size() > 2 && m->find(text) != std::string::npos) return m;
    }
}

bool CfgTestClient::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, timeout, [&] { return closed_; });
}

bool CfgTestClient::Closed() {
    std::lock_guard g(lock_);
    return closed_;
}

std::string CfgTestClient::Pending() {
    std::lock_guard g(lock_);
    std::string all;
    for (const auto& m : messages_) {
        all += "[" + std::to_string(m.empty() ? -1 : static_cast<uint8_t>(m[0])) + "] ";
        all += m.size() > 1 ? m.substr(1, 200) : std::string();
        all += "\n";
    }
    return all;
}

}  // namespace varn::testing
