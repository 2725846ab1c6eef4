// The service's replies as udivozu-cfg and the web console read them: the open sessions table,
// the statistics, the scenario table, session events and log lines. The whole input is one reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    // A name may hold bars, even three in a row: the last "|||" of a row starts its time.
    for (const udivozu::OpenSessionRow& row : udivozu::ParseOpenSessions(message))
        if (row.Node < -1 || row.Since.find("|||") != std::string::npos) std::abort();
    udivozu::ServiceStats stats;
    udivozu::ParseStats(message, stats);
    udivozu::ParseScenarioTable(message);
    udivozu::SessionView view;
    view.OnMessage(message, "00:00:00");
    view.OnLogLine(message);
    return 0;
}
