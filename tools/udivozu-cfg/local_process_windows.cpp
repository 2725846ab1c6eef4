#include "local_process.h"

namespace udivozu {

// Windows has no /proc to find a listener's process by: the uptime stays unknown, as for a service
// on another machine.
std::optional<int64_t> ListenerUptimeSeconds(uint16_t) { return std::nullopt; }

}  // namespace udivozu
