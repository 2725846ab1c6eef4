// The server list a termination is created with: comma-separated "host[:port]" items (default
// port 24000, "*" for 127.0.0.1:24000), tried in order; commas inside double quotes do not
// separate. The list comes from the settings file, so every item is checked before any is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn::transport_lib {

inline constexpr uint16_t kDefaultPort = 24000;

struct ServerAddress {
    std::string host;
    uint16_t port = kDefaultPort;
};

inline std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

inline bool parsePort(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// "host[:port]", "[v6address]:port" or "*"; an item may be enclosed in double quotes.
inline bool parseServer(std::string item, ServerAddress& out) {
    item = trim(item);
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = trim(item.substr(1, item.size() - 2));
    if (item.empty()) return false;
    if (item == "*") {
        out = {"127.0.0.1", kDefaultPort};
        return true;
    }
    std::string_view v(item);
    out.port = kDefaultPort;
    if (v.front() == '[') {
        size_t close = v.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        out.host = std::string(v.substr(1, close - 1));
        std::string_view rest = v.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && parsePort(rest.substr(1), out.port);
    }
    size_t colon = v.find(':');
    if (colon == std::string_view::npos) {
        out.host = item;
        return true;
    }
    if (v.find(':', colon + 1) != std::string_view::npos) {  // a bare IPv6 address
        out.host = item;
        return true;
    }
    out.host = trim(v.substr(0, colon));
    return !out.host.empty() && parsePort(trim(v.substr(colon + 1)), out.port);
}

// The servers of the list in its order; false when an item is not a server or there is none.
inline bool parseServers(std::string_view params, std::vector<ServerAddress>& out) {
    std::string item;
    bool quoted = false;
    auto flush = [&]() {
        ServerAddress a;
        if (!parseServer(item, a)) return false;
        out.push_back(std::move(a));
        item.clear();
        return true;
    };
    for (char c : params) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            if (!flush()) return false;
            continue;
        }
        item.push_back(c);
    }
    return flush() && !out.empty();
}

}  // namespace varn::transport_lib
