/*
 * Holds the parts of the test client that do more than forward a call: numbers laid out for
 * messages, a log search under one overall deadline, and a dump of what is still queued. The
 * search and the dump consume what they read, so a test has to look for lines in the order they
 * arrive.
 */
#include "cfg_test_client.h"

namespace varn::testing {

std::string Le32(int32_t v) {
    std::string s(4, '\0');
    // Shifting the unsigned value keeps the bit pattern of negative numbers: -1 becomes four FF
    // bytes, 5 becomes 05 00 00 00.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

bool CfgTestClient::Connect(uint16_t port, const std::string& address) {
    std::string error;
    return connection_.Connect(address, port, error);
}

std::optional<std::string> CfgTestClient::NextLog(std::string_view text, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left shrinks with every line that does not match, so a stream of other lines
        // cannot prolong the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = Next(1, left);
        if (!m) return std::nullopt;
        if (m->size() > 2 && m->find(text) != std::string::npos) return m;
    }
}

std::string CfgTestClient::Pending() {
    std::string all;
    while (auto m = connection_.NextAny(std::chrono::milliseconds(0))) {
        // An empty message shows as [-1], which keeps it apart from a message with code 0; texts
        // are cut at 200 bytes.
        all += "[" + std::to_string(m->empty() ? -1 : static_cast<uint8_t>((*m)[0])) + "] ";
        all += m->size() > 1 ? m->substr(1, 200) : std::string();
        all += "\n";
    }
    return all;
}

}  // namespace varn::testing
