// The central servers' list from the settings, as both its readers take it: the client transport
// component's item split (whose last item names the connected server) and the transport library's
// parser of the servers it connects to. The whole input is the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/cl_varn_transport/server_list.h"
#include "transport/uClientTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> items = varn::ServerListItems(text);
    if (!text.empty() && items.empty()) std::abort();
    for (const std::string& item : items)
        if (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.back() == ' ' || item.back() == '\t'))
            std::abort();

    // The library gets the list as a zero-terminated text.
    std::vector<varn::transport_lib::ServerAddress> servers;
    if (varn::transport_lib::parseServers(text.c_str(), servers)) {
        if (servers.empty()) std::abort();
        for (const auto& server : servers)
            if (server.host.empty() || server.port == 0) std::abort();
    }
    return 0;
}
