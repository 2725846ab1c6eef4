// The process on this machine that listens on a TCP port, found through /proc: how long it has run.
#pragma once

#include <cstdint>
#include <optional>

namespace udivozu {

// Seconds since the listener of port started; none when no process of ours listens on it (a
// service on another machine, or one that this user cannot see).
std::optional<int64_t> ListenerUptimeSeconds(uint16_t port);

}  // namespace udivozu
